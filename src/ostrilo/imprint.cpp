#include "ostrilo/imprint.hpp"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"

namespace ostrilo {

int imprint_main(int argc, char** argv) {
    const std::optional<ZoneIds> stale = argc == 4 ? parse_stale_zones_argument(argv[3]) : ZoneIds();
    if ((argc != 3 && argc != 4) || !stale) {
        std::fputs("Expected a board path and internal snapshot path.\n", stderr);
        return 1;
    }
    // A short-lived process that builds one large snapshot: growing the heap
    // in big steps and never handing memory back saves a good share of its
    // run time in page faults.
    mallopt(M_TOP_PAD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    try {
        const BoardData board = read_board_file(argv[1], *stale);
        write_snapshot_file(argv[2], board);
        return 0;
    } catch (const std::exception& e) {
        // The parent shows the last line as the failure's sentence.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (...) {
        std::fputs("Board extraction failed with an unknown error.\n", stderr);
        return 1;
    }
}

}  // namespace ostrilo
