// The HTML report as a browser shows it: rendered by headless Chromium with
// every network path closed, the embedded capture decodes and the inline
// style sheet applies. Skipped when no Chromium is installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ostrilo/reports.hpp"

namespace fs = std::filesystem;
using namespace ostrilo;

namespace {

// Bitwise CRC-32 in the reflected form that PNG chunks carry: the register starts as all ones,
// takes each byte at its low end, shifts right eight times and is inverted at the end. Reading the
// bytes as unsigned char matters, since a sign-extended byte above 0x7F would also flip the upper
// 24 bits.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, the order of PNG lengths, sizes and checksums and of the Adler-32
// that ends a zlib stream. A width of 24 becomes 00 00 00 18.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts data alone, while the CRC covers type and data, so the empty IEND chunk
// still carries a checksum over its four type letters.
std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A real, decodable RGB image of w x h pixels (zlib stream of one stored block).
std::string tiny_png(int w, int h) {
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // Each PNG scan line opens with a filter byte; 0 means unfiltered. A 24 x 16 image thus
        // gives 16 * (1 + 3 * 24) = 1168 raw bytes.
        raw += '\0';
        for (int x = 0; x < w; ++x) raw += std::string{static_cast<char>(x * 40), static_cast<char>(y * 40), '\x80'};
    }
    // Adler-32 of the uncompressed bytes: a starts at 1, and both sums are taken modulo 65521.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored deflate block has a 16-bit length, so w and h must keep the raw data within 65535
    // bytes.
    const auto len = static_cast<std::uint16_t>(raw.size());
    // The first two bytes are the zlib header and the third marks a final stored block. Length and
    // one's complement follow, low byte first: 1168 is 0x0490, written as 90 04 6F FB.
    std::string z = "\x78\x01\x01";
    z += static_cast<char>(len & 0xFF);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xFF);
    z += static_cast<char>((~len >> 8) & 0xFF);
    z += raw + be32((b << 16) | a);
    // Eight bits per channel and colour type 2 (RGB), then zero for compression, filter and
    // interlace. Those zeros need a counted string, because a plain literal would end at the first
    // NUL.
    std::string ihdr = be32(static_cast<std::uint32_t>(w)) + be32(static_cast<std::uint32_t>(h)) + "\x08\x02" +
                       std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Walks the whole PATH for one name before trying the next, so a "chromium" in a late folder wins
// over a "google-chrome" in an early one. An empty result means none was found.
std::string find_chromium() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
    }
    return "";
}

// Returns standard output alone and drops the exit status; if the pipe cannot be opened the result
// is empty. Callers therefore judge success by the text they find.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buf{};
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TEST(ReportRender, HeadlessChromiumShowsImagesAndStyleWithoutNetwork) {
    const std::string chromium = find_chromium();
    // The set-up installs Chromium, so in CI its absence is a failure.
    if (chromium.empty() && std::getenv("CI") != nullptr) FAIL() << "Chromium is not installed";
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";

    // The process id keeps parallel runs apart; clearing the folder first removes leftovers of an
    // earlier process with the same id.
    const fs::path dir = fs::temp_directory_path() / ("report_render_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // The unnamed stream closes at the end of this statement, so the PNG is complete before
        // the export reads it.
        std::ofstream(dir / "capture.png", std::ios::binary) << tiny_png(24, 16);
    }

    BoardData board;
    board.filename = "demo.kicad_pcb";
    board.layers = {{0, "F.Cu", 3.5e-05, 0.0}};
    SimulationConfig config;
    Results results;
    auto net = std::make_shared<Network>();
    Cell c;
    c.net = "VCC";
    net->cells = {c};
    // One cell and no branch: zero rows, but still two columns.
    net->edges.resize(0, 2);
    results.network = net;
    for (RealArray* a : {&results.voltage, &results.cell_current, &results.cell_density, &results.cell_loss,
                         &results.jx, &results.jy})
        *a = RealArray::Constant(1, 1.0);
    config.sources.clear();
    config.loads.clear();
    reports::HtmlOptions options;
    options.engineering = [](const BoardData&, const SimulationConfig&, const Results&) {
        return reports::EngineeringFindings{};
    };
    reports::export_html(dir / "report.html", board, config, results,
                         std::vector<ReportImage>{{"Top <view>", dir / "capture.png"}, {"Bottom", dir / "capture.png"}},
                         options);

    // The probe page reads the report's images and computed styles once it has
    // loaded, and writes its findings into its own page for --dump-dom.
    std::ofstream(dir / "probe.html")
        << "<!doctype html><html><body><div id=\"result\">pending</div>"
           "<iframe id=\"f\" src=\"report.html\" style=\"width:1300px;height:900px\"></iframe><script>"
           "document.getElementById('f').addEventListener('load', function () {"
           "  var d = this.contentDocument, w = d.defaultView, imgs = Array.prototype.slice.call(d.images);"
           "  var broken = imgs.filter(function (i) { return !(i.complete && i.naturalWidth > 0); }).length;"
           "  var th = d.querySelector('th');"
           "  document.getElementById('result').textContent = 'RESULT images=' + imgs.length + ' broken=' + broken +"
           "    ' width=' + (imgs.length ? imgs[0].naturalWidth : 0) +"
           "    ' body=' + w.getComputedStyle(d.body).maxWidth + ' th=' + w.getComputedStyle(th).backgroundColor +"
           "    ' h1=' + d.querySelectorAll('h1').length + ' end';"
           "});</script></body></html>";

    // No network: every host resolves to nothing and every proxy is closed;
    // inside a fresh network namespace when the system allows one.
    std::string prefix;
    // Where a fresh network namespace is not permitted the prefix stays empty, and the resolver
    // and proxy switches alone cut the network.
    if (std::system("unshare -n true >/dev/null 2>&1") == 0) prefix = "unshare -n ";
    // The time limit ends a browser that hangs, and the profile lies inside the temporary folder
    // so that it goes with the final clean-up.
    auto dump_dom = [&](const std::string& url) {
        return run(prefix + "timeout 60 '" + chromium +
                   "' --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
                   "--allow-file-access-from-files --host-resolver-rules='MAP * ~NOTFOUND' --proxy-server=127.0.0.1:9 "
                   "--virtual-time-budget=5000 --user-data-dir='" + (dir / "profile").string() + "' --dump-dom '" +
                   url + "' 2>/dev/null");
    };
    // A browser that cannot show even a bare page says nothing of the report.
    if (dump_dom("data:text/html,<p>browser-runs</p>").find("browser-runs") == std::string::npos) {
        // FAIL and GTEST_SKIP leave the test at once, so the folder has to go first.
        fs::remove_all(dir);
        if (std::getenv("CI") != nullptr) FAIL() << chromium << " does not render pages on this machine";
        GTEST_SKIP() << chromium << " does not render pages on this machine";
    }
    const std::string dom = dump_dom("file://" + (dir / "probe.html").string());
    std::smatch m;
    // The result element comes before the script in the dumped page, so the leftmost match is its
    // text and not the script source; [^<]* keeps the match inside that element.
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("RESULT [^<]* end"))) << dom.substr(0, 2000);
    // Width 24 is the PNG's own, proving that it was decoded; the body width and header colour can
    // be there only if the style sheet was applied.
    EXPECT_EQ(m.str(), "RESULT images=2 broken=0 width=24 body=1240px th=rgb(237, 245, 245) h1=1 end");
    fs::remove_all(dir);
}
