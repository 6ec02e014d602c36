// Where the running program lies: the modules and the board-read child it
// starts are found beside it, never on a search path.
#pragma once

#include <string>
#include <system_error>

namespace ostrilo {

// The running program's file; empty, with `error` set when it is given,
// when the system cannot say.
std::string program_path(std::error_code* error = nullptr);

// The folder of the running program, with its trailing '/'; empty, with
// `error` set when it is given, when the system cannot say.
std::string program_folder(std::error_code* error = nullptr);

}  // namespace ostrilo
