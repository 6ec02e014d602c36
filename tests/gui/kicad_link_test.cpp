// The window's side of the channel to the KiCad plug-in, against a stand-in
// plug-in: a local socket in a private folder that answers as told.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/cockpit/kicad_link.hpp"

using namespace ostrilo;
using namespace ostrilo::gui;
namespace fs = std::filesystem;

namespace {

// A private folder as the plug-in makes it, with a listening socket in it.
class StandInPlugin {
public:
    StandInPlugin() {
        std::string pattern = (fs::temp_directory_path() / "railvane_board_XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        channel_ = (folder_ / "channel").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, channel_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 2), 0);
    }
    ~StandInPlugin() {
        unblock();
        ::close(listener_);
        fs::remove_all(folder_);
    }

    // Serves one connection: what it received goes to `request`; `answer`
    // is sent after `delay`, then the plug-in's end closes.
    void serve(const std::string& answer, std::chrono::milliseconds delay = {}) {
        server_ = std::thread([this, answer, delay] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            char buffer[64] = {};
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer) - 1, 0);
            request = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
            std::this_thread::sleep_for(delay);
            (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
    }
    // Ends the server, also one still waiting for a connection that never came.
    void unblock() {
        if (!server_.joinable()) return;
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
    }

    fs::path folder_;
    std::string channel_;
    int listener_ = -1;
    std::thread server_;
    std::string request;
};

const LiveSettings QUICK{0.5, 2.0};

}  // namespace

TEST(KicadLink, AFreshCopyComesWithTheZonesKiCadFoundStale) {
    StandInPlugin plugin;
    const std::string copy = (plugin.folder_ / "power.kicad_pcb").string();
    plugin.serve("working\nboard\t" + copy + "\nstale\tz-2\nstale\tz-1\nend\n");
    const LiveAnswer answer = ask_for_live_copy(plugin.channel_, QUICK);
    plugin.unblock();
    EXPECT_EQ(plugin.request, LIVE_REQUEST);
    ASSERT_TRUE(answer.copy);
    EXPECT_EQ(answer.copy->path, copy);
    EXPECT_EQ(answer.copy->stale_zones, (ZoneIds{"z-1", "z-2"}));
}

// Each way of getting no copy has its reason; the window then reads the
// saved file and says why in one sentence.
TEST(KicadLink, NoCopyHasItsReason) {
    struct Case {
        const char* name;
        std::string answer;
        std::chrono::milliseconds delay;
        NoCopy reason;
    };
    const std::vector<Case> cases{
        {"board closed in KiCad", "working\nclosed\n", {}, NoCopy::closed},
        {"no answer in time", "working\n", std::chrono::milliseconds(1500), NoCopy::silent},
        {"something else", "hello\n", {}, NoCopy::garbled},
        {"a copy without end", "working\nboard\t/x.kicad_pcb\n", {}, NoCopy::garbled},
        {"an unknown line", "working\nboard\t/x.kicad_pcb\nrun\t/bin/sh\nend\n", {}, NoCopy::garbled},
        {"hung up at once", "", {}, NoCopy::garbled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInPlugin plugin;
        plugin.serve(c.answer, c.delay);
        const LiveAnswer answer = ask_for_live_copy(plugin.channel_, QUICK);
        plugin.unblock();
        EXPECT_FALSE(answer.copy);
        EXPECT_EQ(answer.reason, c.reason);
    }
}

TEST(KicadLink, KiCadGoneOrAFolderOthersMayEnterIsNotAsked) {
    {
        StandInPlugin plugin;  // KiCad quit: the socket file stays, no one listens
        ::close(plugin.listener_);
        plugin.listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(ask_for_live_copy(plugin.channel_, QUICK).reason, NoCopy::gone);
    }
    {
        StandInPlugin plugin;
        fs::remove(plugin.channel_);
        EXPECT_EQ(ask_for_live_copy(plugin.channel_, QUICK).reason, NoCopy::gone);
    }
    {
        StandInPlugin plugin;
        plugin.serve("working\nboard\t/x.kicad_pcb\nend\n");
        fs::permissions(plugin.folder_, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
        EXPECT_EQ(ask_for_live_copy(plugin.channel_, QUICK).reason, NoCopy::gone);
        EXPECT_FALSE(private_folder_of(plugin.channel_));
        plugin.unblock();
        EXPECT_EQ(plugin.request, "");  // never connected
    }
    EXPECT_FALSE(private_folder_of("/tmp/elsewhere/channel"));
    EXPECT_FALSE(private_folder_of("channel"));
}

TEST(KicadLink, TheSentenceNamesTheReasonAndTheSavedFile) {
    const LiveSettings settings{5.0, 180.0};
    EXPECT_EQ(no_copy_sentence(NoCopy::gone, settings, "/p/a.kicad_pcb"),
              "KiCad is no longer running, so the saved file /p/a.kicad_pcb was reloaded, without edits not yet "
              "saved in KiCad.");
    EXPECT_EQ(no_copy_sentence(NoCopy::closed, settings, "/p/a.kicad_pcb"),
              "KiCad no longer has the board open, so the saved file /p/a.kicad_pcb was reloaded, without edits not "
              "yet saved in KiCad.");
    EXPECT_EQ(no_copy_sentence(NoCopy::silent, settings, "/p/a.kicad_pcb"),
              "KiCad did not answer within 5 seconds, so the saved file /p/a.kicad_pcb was reloaded, without edits "
              "not yet saved in KiCad.");
}

// A copy is read once; nothing outside the private folder is touched.
TEST(KicadLink, OnlyACopyInThePrivateFolderIsDiscarded) {
    StandInPlugin plugin;
    const fs::path copy = plugin.folder_ / "power.kicad_pcb";
    std::ofstream(copy) << "(kicad_pcb)";
    const fs::path outside = fs::temp_directory_path() / "kicad_link_test_outside.kicad_pcb";
    std::ofstream(outside) << "(kicad_pcb)";
    discard_copy(plugin.channel_, outside.string());
    EXPECT_TRUE(fs::exists(outside));
    fs::remove(outside);
    discard_copy(plugin.channel_, copy.string());
    EXPECT_FALSE(fs::exists(copy));
}
