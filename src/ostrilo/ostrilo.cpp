/*
 * Holds the program's identity strings; the included header's declarations give them external
 * linkage.
 */
#include "ostrilo/ostrilo.hpp"

namespace ostrilo {

const char* const VERSION = "1.1";
const char* const APP_NAME = "Railvane by Brastoke";
const char* const AUTHOR = "Developed by Brastoke";

}  // namespace ostrilo
