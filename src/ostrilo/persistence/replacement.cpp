// Documents replace their file atomically, through the output-file module.
#include <filesystem>
#include <functional>
#include <string_view>

#include "ostrilo/outfile.hpp"
#include "ostrilo/persistence.hpp"

namespace ostrilo {
namespace fs = std::filesystem;

namespace document {

std::function<void(std::string_view stage)> replace_file_stage_hook;

namespace {

void stage(std::string_view name) {
    if (replace_file_stage_hook) replace_file_stage_hook(name);
}

}  // namespace

void replace_file(const fs::path& destination, std::string_view bytes) {
    outfile::replace_file(destination, bytes, [](std::string_view name) { stage(name); });
}

}  // namespace document
}  // namespace ostrilo
