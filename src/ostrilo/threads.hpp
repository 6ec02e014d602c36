// How many threads the analysis may keep busy at once: meshing, reading and
// factorising all size their work by it.
#pragma once

namespace ostrilo {

// The number of threads that mesh side by side: layers are unioned, and
// spans of rows cut, on up to this many threads, and joined in board order,
// so the network is the same whatever the number. 0 (the default) takes the
// machine's cores, at most 8.
void set_meshing_threads(unsigned threads);
unsigned meshing_threads();

}  // namespace ostrilo
