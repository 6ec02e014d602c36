// The package constants: read for window titles, version stamps in documents
// and reports, and credits.
#pragma once

namespace ostrilo {

extern const char* const VERSION;   // "1.1"
extern const char* const APP_NAME;  // "Railvane by Brastoke"
extern const char* const AUTHOR;    // one-line developer credit

}  // namespace ostrilo
