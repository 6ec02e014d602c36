// Room for the dense kernels' workspace, tried before the BLAS is called.

#include "ostrilo/cache/workspace.hpp"

#include <cholmod.h>
#include <sys/mman.h>

#include <mutex>
#include <new>

#include "ostrilo/cache/records.hpp"

namespace ostrilo::cache_detail {

namespace {

// The BLAS under the supernodal Cholesky and the sparse LU (OpenBLAS) maps a
// workspace of 128 MiB the first time a call needs one and keeps it for the
// calls that follow; when the address space will not hold it, it tries
// again for ever, and a run under `ulimit -v` spun at full load instead of
// ending. So the room is tried here first: once, by a small factorisation
// that makes the workspace while memory is still there, and again whenever
// two calls overlap (the second may need a workspace of its own). Refused,
// it is memory running out.
constexpr std::size_t BLAS_WORKSPACE = std::size_t{144} << 20;

}  // namespace

bool room_for_blas_workspace() {
    void* p = mmap(nullptr, BLAS_WORKSPACE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, BLAS_WORKSPACE);
    return true;
}

// A 1 x 1 supernodal Cholesky factorisation: one LAPACK call, which takes
// the workspace. False when CHOLMOD ran out of memory on the way.
bool make_blas_workspace() {
    cholmod_common c{};
    cholmod_start(&c);
    c.print = 0;
    c.error_handler = nullptr;
    c.supernodal = CHOLMOD_SUPERNODAL;
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_NATURAL;
    bool made = false;
    if (cholmod_sparse* A = cholmod_allocate_sparse(1, 1, 1, 1, 1, 1, CHOLMOD_REAL, &c)) {
        static_cast<CholInt*>(A->p)[0] = 0;
        static_cast<CholInt*>(A->p)[1] = 1;
        static_cast<CholInt*>(A->i)[0] = 0;
        static_cast<double*>(A->x)[0] = 1.0;
        if (cholmod_factor* L = cholmod_analyze(A, &c)) {
            made = cholmod_factorize(A, L, &c) != 0 && c.status == CHOLMOD_OK;
            cholmod_free_factor(&L, &c);
        }
        cholmod_free_sparse(&A, &c);
    }
    cholmod_finish(&c);
    return made;
}

}  // namespace ostrilo::cache_detail
