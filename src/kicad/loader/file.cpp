// Entry points: reading a board file's bytes safely, parsing them into a BOARD.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kicad/loader/builder.hpp"

namespace kicad {

std::unique_ptr<BOARD> ParseBoard(std::string_view text, const std::string& fileName) {
  const std::string shown = fileName.empty() ? "<text>" : fileName;
  sexpr::Document doc;
  try {
    doc = sexpr::Parse(text);
  } catch (const sexpr::ParseError& e) {
    throw Error("Cannot read board file " + shown + ", line " + std::to_string(e.line()) + ": " +
                e.what() + ".");
  }
  return BoardBuilder::Run(doc, text, fileName);
}

std::string FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "";
}

namespace {

[[noreturn]] void FailNotRegular(const std::string& path, mode_t mode) {
  const std::string kind = FileKind(mode);
  throw Error("Cannot read board file " + path + ": it is " + (kind.empty() ? "" : kind + ", ") +
              "not a regular file.");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ReadBoardFile(const std::string& path) {
  // Real boards are a few megabytes; the bound keeps memory proportionate.
  constexpr std::size_t kLimit = std::size_t{1} << 30;
  // Only a regular file (or a link to one) is read: a named pipe would block
  // the open, a device would never end. The type is checked before the open,
  // and again on what was opened (without blocking) in case the name was
  // replaced in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error("Cannot open board file " + path + ": " + std::strerror(errno) + ".");
  }
  if (!S_ISREG(st.st_mode)) FailNotRegular(path, st.st_mode);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("Cannot open board file " + path + ": " + std::strerror(errno) + ".");
  if (::fstat(fd.get(), &st) != 0) {
    throw Error("Cannot read board file " + path + ": " + std::strerror(errno) + ".");
  }
  if (!S_ISREG(st.st_mode)) FailNotRegular(path, st.st_mode);
  const auto too_large = [&] {
    return Error("Cannot read board file " + path + ": it is larger than 1 GiB.");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kLimit) throw too_large();
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // A file that grows while it is read is read to its end, within the bound.
    if (filled == text.size()) {
      if (text.size() > kLimit) throw too_large();
      text.resize(std::min(text.size() * 2, kLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("Cannot read board file " + path + ": " + std::strerror(errno) + ".");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kLimit) throw too_large();
  text.resize(filled);
  return text;
}

std::unique_ptr<BOARD> LoadBoard(const std::string& path) { return ParseBoard(ReadBoardFile(path), path); }

}  // namespace kicad
