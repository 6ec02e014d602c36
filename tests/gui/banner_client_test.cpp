// The banner client against a local HTTPS service: the three requests, the
// cache file's exact bytes, the fallbacks, the cache's lifetime and bounds,
// and the image that is not downloaded again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "banner_test_images.hpp"
#include "gui/banner.hpp"
#include "local_service.hpp"
#include "ostrilo/reports.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;
using testing::CapturedRequest;
using testing::Connection;
using testing::HttpsServer;

// Used both as the record's id and as the file name of its image: 32 lowercase hex digits, the
// form the record check asks for.
const std::string HEX = "00112233445566778899aabbccddeeff";
// A fixed time in whole seconds, so that cache ages and banner windows can be tested to the exact
// second.
const std::int64_t NOW = 1700000000;

std::string image_path() { return "/assets/banners/" + HEX + ".png"; }

std::string record_text(std::int64_t start = NOW - 100, const std::string& end = "null") {
    return R"({"active": true, "id": ")" + HEX + R"(", "title": "Spr\u00efng \ud83d\ude80", "image_url": ")" +
           origin() + image_path() + R"(", "target_url": "https://www.brastoke.example/x", "start_at": )" +
           std::to_string(start) + R"(, "updated_at": 1, "end_at": )" + end + R"(, "zz": [1, 2.5]})";
}

// A file that cannot be opened reads as an empty string, and links are followed, so this also
// reaches a cache file behind a linked folder.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a client against a local server whose handler answers from the replies map. Tests change a
// reply through set() and then fetch. Several call SetUp() again in mid-test to get default
// replies, an empty folder and a request list that starts from nothing.
class Client : public ::testing::Test, protected testing::LocalService {
protected:
    // Guards replies, which the test changes while the server's thread may be looking one up.
    std::mutex mutex;
    std::map<std::string, std::string> replies;  // path -> whole reply
    fs::path folder;
    // None of these folders exists after SetUp(), so a first fetch has to create them itself.
    fs::path cache;
    // The extra 0.75 shows that the cache stores whole seconds rounded down: rounding to the
    // nearest would write NOW + 1. Atomic because one test fetches on a second thread.
    std::atomic<double> now{static_cast<double>(NOW) + 0.75};
    // Given to every client made here: what a failing file system throws.
    BannerClient::BeforeRename before_rename;
    // Red is 60 times the column, so the second pixel starts with 60. That value tells this image
    // from the one planted in the cache later.
    const std::string image = testing::rgb_png(4, 2, [](std::uint32_t x, std::uint32_t) {
        return std::array<unsigned char, 3>{static_cast<unsigned char>(x * 60), 100, 200};
    });

    // Safe to call repeatedly within a test only if the caller restores any cache file it needs,
    // since the whole folder goes. It leaves now and before_rename as they are.
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folders.
        folder = fs::temp_directory_path() / ("railvane-banner-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        cache = folder / "Brastoke" / "RailvaneApp" / "banner-cache.json";
        {
            std::lock_guard<std::mutex> lock(mutex);
            replies.clear();
        }
        serve([this](const CapturedRequest& r, Connection& c) {
            const std::string line = r.request_line();
            // Takes what lies between the first and the last space. In "GET /api/v1/config
            // HTTP/1.1" these are at 3 and 18, so 18 - 3 - 1 = 14 characters are taken from index
            // 4.
            const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
            std::string reply;
            {
                // The reply is copied under the lock and sent after it is released, so a slow
                // connection does not hold up set().
                std::lock_guard<std::mutex> lock(mutex);
                const auto found = replies.find(path);
                reply = found == replies.end() ? HttpsServer::reply(404, "application/json", "{}") : found->second;
            }
            c.send(reply);
        });
        set("/api/v1/config", HttpsServer::reply(200, "application/json", R"({"banner_enabled": 1})"));
        set("/api/v1/banner", HttpsServer::reply(200, "application/json", record_text()));
        set(image_path(), HttpsServer::reply(200, "image/png", image));
    }
    void TearDown() override { fs::remove_all(folder); }
    // The server's thread reads the replies: it ends before they and their
    // lock go.
    ~Client() override { server.reset(); }

    // Takes the complete reply and replaces an earlier one for the same path; it counts from the
    // next request on.
    void set(const std::string& path, const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex);
        replies[path] = reply;
    }
    std::shared_ptr<AccountAPI> api() {
        return std::make_shared<AccountAPI>(
            std::make_shared<HttpsTransport>(ExchangeTiming{}, seam()));
    }
    // An empty path selects the fixture's cache file. The clock reads now at the time of the call,
    // so a change reaches clients that already exist; they must not outlive the fixture.
    BannerClient client(const fs::path& path = {}) {
        return BannerClient(api(), path.empty() ? cache : path, [this] { return now.load(); }, before_rename);
    }
    // Cuts the protocol version off at the last space and keeps the method, giving for example
    // "GET /api/v1/config", in the order the server recorded.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) {
            const std::string line = r.request_line();
            out.push_back(line.substr(0, line.rfind(' ')));
        }
        return out;
    }
};

TEST_F(Client, FetchMakesThreeRequestsAndWritesTheCacheExactly) {
    const auto banner = client().fetch();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, "Spr\xC3\xAFng \xF0\x9F\x9A\x80");
    EXPECT_EQ(banner->target, "https://www.brastoke.example/x");
    EXPECT_EQ(banner->width, 4);
    EXPECT_EQ(banner->height, 2);
    // Three bytes per pixel, so index 3 is the red of the second pixel: 1 * 60.
    EXPECT_EQ(banner->pixels[3], 60);
    EXPECT_EQ(banner->metadata["zz"], Json::parse("[1, 2.5]"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/v1/config", "GET /api/v1/banner", "GET " + image_path()}));
    // The metadata must be the service's record byte for byte, and fetched_at an integer without
    // the clock's fraction.
    const std::string expected = "{\"fetched_at\": " + std::to_string(NOW) + ", \"metadata\": " + record_text() +
                                 ", \"image\": \"" + reports::base64(image) + "\"}";
    EXPECT_EQ(read_file(cache), expected);
    struct stat st {};
    ASSERT_EQ(::stat(cache.parent_path().c_str(), &st), 0);
    // Only the owner may enter the folder. The mask drops the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(cache.parent_path()))
        EXPECT_EQ(entry.path().filename(), "banner-cache.json") << "no temporary file is left";
}

TEST_F(Client, FallsBackToTheCacheOnThreeReasonsOnly) {
    // Fills the cache that the cases below may or may not fall back to.
    ASSERT_TRUE(client().fetch());
    // An unreachable service, a 429 and a 503 lead to the cache. A reply that did arrive but is
    // wrong does not, be it the shape, the status or the image type, which is compared with its
    // case. The oversized image has 2097153 bytes, one more than 2 * 1024 * 1024.
    const struct {
        const char* what;
        std::string path, reply;
        bool cached;
    } cases[] = {
        {"config unreachable", "/api/v1/config", "", true},
        {"rate limited", "/api/v1/banner", HttpsServer::reply(429, "application/json", R"({"error": "rate_limited"})"), true},
        {"service unavailable", "/api/v1/banner", HttpsServer::reply(503, "application/json", "{}"), true},
        {"not an object", "/api/v1/banner", HttpsServer::reply(200, "application/json", "[]"), false},
        {"image unreachable", image_path(), "", true},
        {"image 404", image_path(), HttpsServer::reply(404, "image/png", image), false},
        {"image GIF type", image_path(), HttpsServer::reply(200, "image/gif", image), false},
        {"image type in capitals", image_path(), HttpsServer::reply(200, "Image/PNG", image), false},
        {"image too large", image_path(), HttpsServer::reply(200, "image/png", std::string(2097153, 'x')), false},
        {"config without the switch", "/api/v1/config", HttpsServer::reply(200, "application/json", "{}"), false},
    };
    const std::string kept = read_file(cache);
    for (const auto& c : cases) {
        SetUp();  // fresh server replies; the cache folder is rebuilt below
        // SetUp() has removed the folder, and the stream below does not create one.
        fs::create_directories(cache.parent_path());
        std::ofstream(cache, std::ios::binary) << kept;
        // A new image address, so the reuse of known bytes does not hide the download.
        std::string record = record_text();
        // Appended piece by piece: GCC 12 at -O3 takes "..." + a temporary
        // for an overlapping copy.
        std::string other = "/assets/banners/";
        // Still 32 lowercase hex digits, so the address passes the record check, which lets the
        // image name differ from the id.
        other.append(32, 'e');
        other += ".png";
        record.replace(record.find(image_path()), image_path().size(), other);
        set("/api/v1/banner", HttpsServer::reply(200, "application/json", record));
        set(other, HttpsServer::reply(200, "image/png", image));
        // Cases about the image must hit the new address, as the record no longer names the old
        // one.
        std::string path = c.path == image_path() ? other : c.path;
        set(path, c.reply);  // an empty reply: the connection closes without one
        const auto banner = client().fetch();
        EXPECT_EQ(bool(banner), c.cached) << c.what;
        if (banner) {
            // The service now names the new address, so the old one proves that the banner came
            // from the cache.
            EXPECT_EQ(banner->metadata["image_url"], origin() + image_path()) << c.what;
        }
        EXPECT_EQ(read_file(cache), kept) << c.what << ": a failure leaves the cache as it was";
    }
}

TEST_F(Client, CacheIsUsedOnlyWhileYoungAndCurrent) {
    ASSERT_TRUE(client().fetch());
    set("/api/v1/config", "");
    const std::string kept = read_file(cache);
    // The age is now minus fetched_at and must be at least 0 and below 86400 s: 86399 passes,
    // while 86400 and -1 do not. The value must also be a JSON integer, so true and a fraction are
    // refused.
    const struct {
        const char* what;
        std::string fetched_at;
        double now;
        bool used;
    } cases[] = {
        {"just written", std::to_string(NOW), NOW + 0.5, true},
        {"86399 s old", std::to_string(NOW - 86399), NOW, true},
        {"86400 s old", std::to_string(NOW - 86400), NOW, false},
        {"from the future", std::to_string(NOW + 1), NOW, false},
        {"fetched_at true", "true", NOW, false},
        {"fetched_at fraction", std::to_string(NOW) + ".5", NOW, false},
    };
    for (const auto& c : cases) {
        std::string text = kept;
        // Replaces the first match, which is fetched_at because it opens the file. The start time,
        // NOW - 100, has other digits.
        text.replace(text.find(std::to_string(NOW)), std::to_string(NOW).size(), c.fetched_at);
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << text;
        now = c.now;
        EXPECT_EQ(bool(client().fetch()), c.used) << c.what;
    }
    // A record that has ended meanwhile is not shown, and the file stays.
    std::string ended = kept;
    // 14 is the length of "end_at": null with its quotes and space.
    ended.replace(ended.find("\"end_at\": null"), 14, "\"end_at\": " + std::to_string(NOW + 10));
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << ended;
    // The end itself no longer belongs to the window. At an age of 10 s the cache is still young,
    // so the end alone decides.
    now = NOW + 10;
    EXPECT_FALSE(client().fetch());
    EXPECT_TRUE(fs::exists(cache));
    // Base64 with a line break is refused.
    now = NOW;
    std::string broken = kept;
    // The offset is 10 characters for the key and opening quote plus 4 of Base64. The inserted
    // backslash and n form a JSON escape, so the file still parses and the line break appears only
    // in the decoded text.
    broken.insert(broken.find("\"image\": \"") + 14, "\\n");
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << broken;
    EXPECT_FALSE(client().fetch());
}

TEST_F(Client, CacheFileIsReadUpToItsSizeLimit) {
    ASSERT_TRUE(client().fetch());
    set("/api/v1/config", "");
    const std::string kept = read_file(cache);
    // Padding with spaces after the object keeps the JSON valid.
    for (const auto& [size, used] : {std::pair<std::size_t, bool>{3000000, true}, {3000001, false}}) {
        // The limit is inclusive: 3000000 bytes are read, one more is refused, although the object
        // in front is the same.
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << kept << std::string(size - kept.size(), ' ');
        EXPECT_EQ(bool(client().fetch()), used) << size;
    }
    // A link in place of the cache file is not followed.
    fs::path real = folder / "elsewhere.json";
    // The target holds the same good bytes, so a refusal can only be due to the link.
    std::ofstream(real, std::ios::binary) << kept;
    fs::remove(cache);
    fs::create_symlink(real, cache);
    EXPECT_FALSE(client().fetch());
}

TEST_F(Client, NoCurrentBannerDeletesTheCache) {
    // The last column counts requests: a switch that is off ends the fetch after the config, and a
    // record that is not current ends it before the image. The switch goes by truth value, so
    // empty text is off, just as the 1 in SetUp() is on. An end equal to NOW has already passed.
    const struct {
        const char* what;
        std::string config, banner;
        std::size_t requests;
    } cases[] = {
        {"switched off", R"({"banner_enabled": false})", record_text(), 1},
        {"switched off by empty text", R"({"banner_enabled": ""})", record_text(), 1},
        {"inactive", R"({"banner_enabled": true})", R"({"active": false})", 2},
        {"not yet begun", R"({"banner_enabled": true})", record_text(NOW + 5), 2},
        {"ended", R"({"banner_enabled": true})", record_text(NOW - 100, std::to_string(NOW)), 2},
    };
    for (const auto& c : cases) {
        SetUp();
        ASSERT_TRUE(client().fetch());
        ASSERT_TRUE(fs::exists(cache));
        SetUp();
        set("/api/v1/config", HttpsServer::reply(200, "application/json", c.config));
        set("/api/v1/banner", HttpsServer::reply(200, "application/json", c.banner));
        EXPECT_FALSE(client().fetch()) << c.what;
        EXPECT_FALSE(fs::exists(cache)) << c.what;
        EXPECT_EQ(server->requests().size(), c.requests) << c.what;
    }
}

// The cache stands in only for a service that cannot be reached: while the
// service answers, the image is downloaded on every fetch, and the bytes in
// the cache file are never shown in place of the service's own.
TEST_F(Client, ImageIsDownloadedOnEveryFetch) {
    // One client for both fetches, so that an image kept in its memory would show up as a missing
    // request.
    BannerClient shared = client();
    ASSERT_TRUE(shared.fetch());
    ASSERT_TRUE(shared.fetch());
    EXPECT_EQ(paths().size(), 6u) << "config, banner and image, twice";
    std::string planted = read_file(cache);
    const std::string other = testing::rgb_png(4, 2, [](std::uint32_t, std::uint32_t) {
        return std::array<unsigned char, 3>{7, 7, 7};
    });
    const std::string encoded = reports::base64(image);
    // The planted image is valid and has the same size, so nothing but its colour gives it away.
    planted.replace(planted.find(encoded), encoded.size(), reports::base64(other));
    SetUp();
    fs::create_directories(cache.parent_path());
    // With owner-only access the folder's mode is no reason to pass over the planted file.
    fs::permissions(cache.parent_path(), fs::perms::owner_all);
    std::ofstream(cache, std::ios::binary) << planted;
    const auto banner = client().fetch();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->pixels[3], 60) << "the service's image, not the cached one";
    EXPECT_EQ(paths().size(), 3u);
}

// A record nested deeper than the bound is an invalid reply: no banner, not
// even the cached one, and the process lives on.
TEST_F(Client, DeepRecordGivesNoBanner) {
    ASSERT_TRUE(client().fetch());
    const std::string kept = read_file(cache);
    std::string record = record_text();
    // Goes in before the closing brace, so the record stays well-formed JSON and its depth of
    // 30000 arrays is all that is wrong.
    record.insert(record.size() - 1, ", \"deep\": " + std::string(30000, '[') + std::string(30000, ']'));
    SetUp();
    fs::create_directories(cache.parent_path());
    std::ofstream(cache, std::ios::binary) << kept;
    set("/api/v1/banner", HttpsServer::reply(200, "application/json", record));
    // A good cache file is in place, so this shows that an invalid reply is not treated like an
    // unreachable service.
    EXPECT_FALSE(client().fetch());
    EXPECT_EQ(read_file(cache), kept);
    // The same record planted in the cache file is refused there too.
    std::string deep_cache = kept;
    // This position lies behind the record's closing brace, so the nesting becomes a further
    // member of the cache's outer object, next to the metadata.
    deep_cache.insert(deep_cache.find(", \"image\""), ", \"deep\": " + std::string(30000, '[') + std::string(30000, ']'));
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << deep_cache;
    set("/api/v1/config", "");
    EXPECT_FALSE(client().fetch());
}

// Opening a FIFO for reading waits for a writer: the cache file is opened
// without waiting, and only a regular file is read.
TEST_F(Client, CachePathThatIsNoFileIsNotWaitedFor) {
    fs::create_directories(cache.parent_path());
    fs::permissions(cache.parent_path(), fs::perms::owner_all);
    ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
    set("/api/v1/config", "");
    // Runs on its own thread so that the test can notice a fetch that hangs. The future's
    // destructor waits for that thread, which is why a stuck reader has to be released below.
    auto fetched = std::async(std::launch::async, [this] { return client().fetch(); });
    const bool ended = fetched.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        // Releases the reader so that the test can end.
        const int writer = ::open(cache.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails at once if nobody is reading, so the descriptor
        // may be negative. Opening and closing gives a waiting reader its end of file.
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(ended) << "the fetch waited on the FIFO";
    EXPECT_FALSE(fetched.get());
}

// A cache folder that another user could have filled is neither read nor
// changed: not on a fallback, not when the service reports no banner, and
// not when a fresh banner is fetched.
TEST_F(Client, UntrustedCacheFoldersAreNeitherReadNorWritten) {
    ASSERT_TRUE(client().fetch());
    const std::string kept = read_file(cache);
    // Only root can give files to another user, so those cases are skipped for other accounts.
    const bool root = ::geteuid() == 0;
    const fs::path real = folder / "real";
    // Each state drives one use of the cache: "unreachable" would read it, "no banner" would
    // delete it and "up" would write it.
    const std::vector<const char*> every = {"unreachable", "no banner", "up"};
    const struct {
        const char* what;
        bool needs_root;
        std::function<void()> plant;
        std::vector<const char*> services;
    } cases[] = {
        {"folder of another user, open to all", true,
         [this] {
             ASSERT_EQ(::chown(cache.parent_path().c_str(), 65534, 65534), 0);
             fs::permissions(cache.parent_path(), fs::perms::all);
         },
         every},
        {"folder open to all", false, [this] { fs::permissions(cache.parent_path(), fs::perms::all); }, every},
        // In a folder of this user the stale file may go; it is only never read.
        {"file of another user", true, [this] { ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0); }, {"unreachable"}},
        {"folder is a link", false,
         [this, real] {
             // The real folder lies inside the test's folder, so the next SetUp() clears it and
             // the rename finds its target free again.
             fs::rename(cache.parent_path(), real);
             fs::create_directory_symlink(real, cache.parent_path());
         },
         every},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        for (const char* service : c.services) {
            SetUp();
            fs::create_directories(cache.parent_path());
            fs::permissions(cache.parent_path(), fs::perms::owner_all);
            std::ofstream(cache, std::ios::binary) << kept;
            // Comes after a sound folder and file are in place, so the planted change is the one
            // thing that differs from a usable cache.
            c.plant();
            // A std::string, because == on two char pointers would compare addresses and not text.
            const std::string name = service;
            if (name == "unreachable") set("/api/v1/config", "");
            if (name == "no banner") set("/api/v1/config", HttpsServer::reply(200, "application/json", R"({"banner_enabled": false})"));
            // With the service up the banner still comes, since it does not depend on the cache.
            EXPECT_EQ(bool(client().fetch()), name == "up") << c.what << ", service " << service;
            EXPECT_EQ(read_file(cache), kept) << c.what << ", service " << service;
        }
    }
}

TEST_F(Client, UnwritableCacheStillGivesTheBanner) {
    const struct {
        const char* what;
        std::function<void()> prepare;
        fs::path path;
    } cases[] = {
        {"folder is a file", [this] { fs::create_directories(folder); std::ofstream(folder / "plain") << "x"; },
         folder / "plain" / "banner-cache.json"},
        {"rename fails", [this] {
             // Thrown by the hook once the fetch reaches the rename, so the folder "c" exists by
             // then and must end up empty.
             before_rename = [] { throw std::system_error(EIO, std::generic_category()); };
         },
         folder / "c" / "banner-cache.json"},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_TRUE(client(c.path).fetch()) << c.what;
        // Keeps the hook from reaching clients made for a later case.
        before_rename = nullptr;
        // Below a plain file the lookup fails with "not a directory", which exists() reports as
        // false without throwing.
        EXPECT_FALSE(fs::exists(c.path)) << c.what;
        if (fs::is_directory(c.path.parent_path())) {
            EXPECT_TRUE(fs::is_empty(c.path.parent_path())) << c.what << ": the temporary file is removed";
        }
    }
}

TEST(BannerCachePath, LiesInTheUsersCacheFolder) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Copied at once, because setenv may invalidate what getenv returned. The pointers themselves
    // are later only tested for null.
    const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
    // A relative XDG_CACHE_HOME counts as unset and leads to .cache under HOME. Without an
    // absolute HOME either, the path is empty.
    const struct {
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/x/cache", "/home/u", "/x/cache/Brastoke/RailvaneApp/banner-cache.json"},
        {nullptr, "/home/u", "/home/u/.cache/Brastoke/RailvaneApp/banner-cache.json"},
        {"relative", "/home/u", "/home/u/.cache/Brastoke/RailvaneApp/banner-cache.json"},
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    for (const auto& c : cases) {
        if (c.xdg) ::setenv("XDG_CACHE_HOME", c.xdg, 1);
        else ::unsetenv("XDG_CACHE_HOME");
        if (c.home) ::setenv("HOME", c.home, 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(default_cache_path().string(), c.expected);
    }
    // Tests the pointer and not the saved text, since a variable set to nothing and an unset one
    // both saved as "".
    if (xdg) ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

}  // namespace
}  // namespace ostrilo::gui
