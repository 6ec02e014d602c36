// The running program's folder, read from /proc.
#include "ostrilo/program.hpp"

#include <filesystem>

namespace ostrilo {

std::string program_path(std::error_code* error) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A link that was read but has no parent folder is refused too; `ec` is clear then, so a
    // not-found code is reported.
    if (ec || !self.has_parent_path()) {
        if (error) *error = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return self.string();
}

std::string program_folder(std::error_code* error) {
    const std::string self = program_path(error);
    if (self.empty()) return {};
    std::string folder = std::filesystem::path(self).parent_path().string();
    // The root already ends in '/': /app gives /, while /opt/x/app gives /opt/x/.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace ostrilo
