/*
 * Plans the images that accompany a report, captures them and writes the report together with
 * them. The plan is the single source of names, used both to announce the files and to produce
 * them. Captures first go to a private folder, are then copied to temporaries beside their final
 * names, and take those names only after the report has been written. An exception before that
 * last step leaves the final image names untouched.
 */
#include "gui/annex/report_export.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "ostrilo/errors.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace fs = std::filesystem;

namespace {

std::string file_name_of(DisplayMode mode) {
    std::string name;
    // Lowers only the ASCII letters A to Z and turns spaces into underscores, so "Some Mode" would
    // become "some_mode".
    for (char c : text_of(mode)) name += c == ' ' ? '_' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

// A folder of our own beside the report, removed with everything in it.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& beside) {
        // A bare file name has no parent path, so the current folder is used. The folder thus lies
        // beside the report in either case.
        std::string pattern = (beside.parent_path().empty() ? fs::path(".") : beside.parent_path()) /
                              ".railvane-captures-XXXXXX";
        // mkdtemp replaces the trailing X characters inside the string itself, so afterwards the
        // pattern holds the name of the folder made.
        if (::mkdtemp(pattern.data()) == nullptr) throw OSError(os_error_text(errno, beside.string()));
        path_ = pattern;
    }
    ~PrivateFolder() {
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(os_error_text(ENOENT, path.string()));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<CaptureStep> capture_plan(const fs::path& report, bool finite_return) {
    const fs::path folder = report.parent_path();
    const std::string stem = report.stem().string();
    std::vector<CaptureStep> plan;
    for (DisplayMode mode :
         {DisplayMode::Voltage, DisplayMode::VoltageDrop, DisplayMode::CurrentDensity, DisplayMode::PowerLoss}) {
        plan.push_back(
            {std::string(text_of(mode)), mode, RAIL_POWER, folder / (stem + "_" + file_name_of(mode) + ".png")});
    }
    // The extra image exists only for a finite return: for "out/a.pdf" it is
    // "out/a_ground_rise.png".
    if (finite_return)
        plan.push_back({"Ground Return Rise", DisplayMode::Voltage, RAIL_RETURN, folder / (stem + "_ground_rise.png")});
    return plan;
}

// Lists the report first and then its images from the same plan, so the names agree with those an
// export with this plan writes.
std::vector<std::string> report_files(const std::string& report, bool finite_return) {
    std::vector<std::string> files{report};
    for (const CaptureStep& step : capture_plan(report, finite_return)) files.push_back(step.file.string());
    return files;
}

void export_with_captures(const fs::path& report, const std::vector<CaptureStep>& plan, const CaptureFn& capture,
                          const ReportFn& write) {
    const PrivateFolder work(report);
    std::vector<ReportImage> images;
    for (const CaptureStep& step : plan) {
        const fs::path png = work.path() / step.file.filename();
        capture(step, png);
        images.push_back({step.caption, png});
    }
    // Each image waits in a temporary beside its final name, so that putting
    // the set in place is renames only.
    std::vector<std::unique_ptr<outfile::Temporary>> waiting;
    // Plan and images run in parallel: image i was captured for step i.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        auto temporary = std::make_unique<outfile::Temporary>(plan[i].file);
        temporary->write(read_all(images[i].path));
        temporary->sync();
        temporary->close();
        waiting.push_back(std::move(temporary));
    }
    // The report is built from the captures in the private folder, which lasts until this function
    // ends.
    write(report, ReportImages(images));
    std::vector<outfile::Temporary*> set;
    for (auto& temporary : waiting) set.push_back(temporary.get());
    outfile::commit_all(set);
}

}  // namespace ostrilo::gui
