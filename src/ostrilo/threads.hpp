// How many threads the analysis may keep busy at once: meshing, reading and
// factorising all size their work by the count the caller hands them.
#pragma once

namespace ostrilo {

// The threads a count asked for stands for: layers are unioned, and spans of
// rows cut, on up to this many threads, and joined in board order, so the
// network is the same whatever the number. 0 (every caller's default) takes
// the cores this process may run on (its affinity), at most 8.
unsigned thread_count(unsigned asked);

}  // namespace ostrilo
