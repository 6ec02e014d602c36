/*
 * Asks a peer on a local socket for a board copy and sorts the outcome into a copy or a reason.
 * ask_for_live_copy checks the channel's folder, connects, sends the request, waits for a first
 * line, then reads until the peer closes and passes the rest to parse_answer. Both waits go
 * through read_until, which appends to one shared text, so bytes that arrive early are kept for
 * the second wait. discard_copy applies the same folder check before it deletes a copy.
 */
#include "gui/cockpit/kicad_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "ostrilo/text.hpp"

namespace fs = std::filesystem;

namespace ostrilo::gui {

namespace {

// The prefix of the folders the plug-in makes with mkdtemp.
constexpr const char* PRIVATE_PREFIX = "railvane_board_";

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same descriptor twice. A failed creation leaves -1, which connect_to turns down.
class Socket {
public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// lstat does not follow a symbolic link, so a link to a folder fails the directory test. One
// permission bit for group or others is enough to refuse: mode 0700 passes, 0750 does not.
bool private_to_user(const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool connect_to(const Socket& socket, const std::string& channel) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path exactly as long as sun_path is
    // already too long.
    if (socket.get() < 0 || channel.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, channel.c_str(), channel.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return false;
    // The kernel reports who is at the other end; a peer running under another user counts as not
    // connected.
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

bool send_all(const Socket& socket, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return, where SIGPIPE would end the program.
        const ssize_t n = ::send(socket.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Read { done, closed, late };

// Reads into `text` until `enough` says it holds enough, the peer closes or
// the deadline passes.
template <typename Enough>
Read read_until(const Socket& socket, std::string& text, Clock::time_point deadline, Enough enough) {
    // The text is tested before the clock, so an answer already complete counts as done even after
    // the deadline.
    while (!enough(text)) {
        // Worked out anew on each pass, so interruptions and small pieces cannot stretch the wait.
        // Less than a whole millisecond left rounds to 0 and is late.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Read::late;
        pollfd wait{socket.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Read::late;
        char buffer[4096];
        const ssize_t n = ready < 0 ? -1 : ::recv(socket.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::closed;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) return Read::closed;  // no answer is that long
    }
    return Read::done;
}

// The lines after "working": the copy, or the reason there is none.
LiveAnswer parse_answer(const std::string& text) {
    // Every early return of this value rejects the whole text, so a half-written answer never
    // yields a partial copy.
    LiveAnswer answer{std::nullopt, NoCopy::garbled};
    if (text == "closed\n") return {std::nullopt, NoCopy::closed};
    LiveCopy copy;
    std::size_t at = 0;
    bool ended = false;
    while (at < text.size() && !ended) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return answer;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Both prefixes are six characters, hence substr(6). "board\t/a/b\nstale\tz1\nend\n" gives
        // path /a/b and the one zone z1; a second board line after a path falls through to the
        // rejection.
        if (line == "end") ended = true;
        else if (line.rfind("board\t", 0) == 0 && copy.path.empty()) copy.path = line.substr(6);
        else if (line.rfind("stale\t", 0) == 0) copy.stale_zones.insert(line.substr(6));
        else return answer;
    }
    // Text after "end", a missing "end" or a missing path makes the answer garbled.
    if (!ended || at != text.size() || copy.path.empty()) return answer;
    return {std::move(copy), NoCopy::garbled};
}

}  // namespace

LiveAnswer ask_for_live_copy(const std::string& channel, const LiveSettings& settings) {
    if (!private_folder_of(channel)) return {std::nullopt, NoCopy::gone};
    Socket socket;
    if (!connect_to(socket, channel) || !send_all(socket, LIVE_REQUEST)) return {std::nullopt, NoCopy::gone};
    // Both deadlines count from here, so with the defaults the copy has 180 seconds in total, not
    // 180 after the first line.
    const auto start = Clock::now();
    const auto after = [&](double seconds) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::string text;
    const Read first = read_until(socket, text, after(settings.answer_seconds),
                                  [](const std::string& t) { return t.find('\n') != std::string::npos; });
    if (first == Read::late) return {std::nullopt, NoCopy::silent};
    const std::string working = "working\n";
    if (first != Read::done || text.rfind(working, 0) != 0) return {std::nullopt, NoCopy::garbled};
    // The plug-in closes its end after the answer.
    if (read_until(socket, text, after(settings.copy_seconds), [](const std::string&) { return false; }) ==
        Read::late)
        return {std::nullopt, NoCopy::garbled};
    // The second wait's test is never true, so it ends here only as closed, which also covers a
    // read error or too long an answer. parse_answer then decides by the text whether it is whole.
    return parse_answer(text.substr(working.size()));
}

std::string no_copy_sentence(NoCopy reason, const LiveSettings& settings, const std::string& file) {
    std::string why;
    switch (reason) {
        case NoCopy::gone: why = "KiCad is no longer running"; break;
        case NoCopy::closed: why = "KiCad no longer has the board open"; break;
        case NoCopy::silent: why = "KiCad did not answer within " + fmt_g(settings.answer_seconds) + " seconds"; break;
        case NoCopy::garbled: why = "KiCad did not send a copy of the board"; break;
    }
    return why + ", so the saved file " + file + " was reloaded, without edits not yet saved in KiCad.";
}

// The cheap tests on the name come first; the file system is asked only about an absolute folder
// with the expected prefix.
std::optional<std::string> private_folder_of(const std::string& channel) {
    const fs::path folder = fs::path(channel).parent_path();
    if (!folder.is_absolute() || folder.filename().string().rfind(PRIVATE_PREFIX, 0) != 0) return std::nullopt;
    if (!private_to_user(folder.string())) return std::nullopt;
    return folder.string();
}

// Only a direct child of the folder qualifies, compared by path text. A removal that fails is
// ignored.
void discard_copy(const std::string& channel, const std::string& file) {
    const std::optional<std::string> folder = private_folder_of(channel);
    if (!folder || fs::path(file).parent_path() != fs::path(*folder)) return;
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace ostrilo::gui
