// The whole of a file read at once, for the stack-up and the snapshot readers.
#pragma once

#include <string>

namespace ostrilo::intake {

// The bytes of `path`; a file that cannot be opened or read throws OSError
// naming it as `what`.
std::string read_file_bytes(const std::string& path, const char* what);

}  // namespace ostrilo::intake
