// The dense kernels' workspace, made sure of before the BLAS is called.
#pragma once

#include <mutex>
#include <new>

namespace ostrilo::cache_detail {

bool room_for_blas_workspace();
bool make_blas_workspace();

// Held around every call into CHOLMOD's supernodal routines or SuperLU;
// throws std::bad_alloc when the BLAS could not have its workspace.
class BlasUse {
public:
    BlasUse() {
        std::lock_guard guard(lock());
        if (active() >= made()) {
            if (!room_for_blas_workspace()) throw std::bad_alloc();
            if (active() == 0) {
                if (!make_blas_workspace()) throw std::bad_alloc();
                made() = 1;
            }
        }
        ++active();
    }
    ~BlasUse() {
        std::lock_guard guard(lock());
        --active();
    }
    BlasUse(const BlasUse&) = delete;
    BlasUse& operator=(const BlasUse&) = delete;

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static int& active() {
        static int n = 0;
        return n;
    }
    // Workspaces known to exist: only the first is, as only that one was
    // made with no other call running.
    static int& made() {
        static int n = 0;
        return n;
    }
};

}  // namespace ostrilo::cache_detail
