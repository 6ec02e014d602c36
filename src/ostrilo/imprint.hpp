// The child side of the isolated board read: reads one board file and writes
// its snapshot file, reporting only through its exit status, its error
// stream and that file.
#pragma once

namespace ostrilo {

// argv: the program, the board path, the snapshot path and, optionally, the
// stale-zone argument (STALE_ZONES_OPTION in intake.hpp). Returns the exit
// status: 0 once the snapshot is written, 1 after a message on standard
// error ("Expected a board path and internal snapshot path." for a wrong
// argument count, else the failure's own sentence).
int imprint_main(int argc, char** argv);

}  // namespace ostrilo
