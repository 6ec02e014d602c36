// The sparse LU module: every call into SuperLU, and the library's abort
// hook. The core loads it with RTLD_LOCAL and nothing in the process's
// global scope links SuperLU, so the library's own call to
// superlu_abort_and_exit resolves to the hook here and nowhere else.

#include <slu_ddefs.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "superlu_module/superlu_module.hpp"

struct OstriloLuFactors {
    SuperMatrix L{};
    SuperMatrix U{};
};

namespace {

// Thrown by the hook through the library's frames and caught by every entry
// below: it never leaves the module.
struct Aborted {
    char message[sizeof(OstriloLuOutcome::message)];
};

colperm_t to_colperm(int o) {
    switch (o) {
        case OSTRILO_LU_NATURAL: return NATURAL;
        case OSTRILO_LU_MMD_ATA: return MMD_ATA;
        case OSTRILO_LU_MMD_AT_PLUS_A: return MMD_AT_PLUS_A;
        case OSTRILO_LU_COLAMD: return COLAMD;
        case OSTRILO_LU_GIVEN: return MY_PERMC;
    }
    return COLAMD;
}

// A compressed-column view of the matrix for SuperLU, which takes non-const
// pointers but only reads the arrays.
struct View {
    SuperMatrix A{};
    explicit View(const OstriloLuMatrix& m) {
        dCreate_CompCol_Matrix(&A, m.n, m.n, m.nonzeros, const_cast<double*>(m.values), const_cast<int*>(m.rows),
                               const_cast<int*>(m.starts), SLU_NC, SLU_D, SLU_GE);
    }
    ~View() { Destroy_SuperMatrix_Store(&A); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
};

// The column-permuted form sp_preorder makes, freed once it has been made.
struct Permuted {
    SuperMatrix AC{};
    bool made = false;
    Permuted() = default;
    ~Permuted() {
        if (made) Destroy_CompCol_Permuted(&AC);
    }
    Permuted(const Permuted&) = delete;
    Permuted& operator=(const Permuted&) = delete;
};

// A dense right-hand side over the caller's array.
struct Dense {
    SuperMatrix B{};
    Dense(int n, int nrhs, double* b) { dCreate_Dense_Matrix(&B, n, nrhs, b, n, SLU_DN, SLU_D, SLU_GE); }
    ~Dense() { Destroy_SuperMatrix_Store(&B); }
    Dense(const Dense&) = delete;
    Dense& operator=(const Dense&) = delete;
};

class StatGuard {
public:
    StatGuard() { StatInit(&stat); }
    ~StatGuard() { StatFree(&stat); }
    StatGuard(const StatGuard&) = delete;
    StatGuard& operator=(const StatGuard&) = delete;
    SuperLUStat_t stat{};
};

superlu_options_t options_of(const OstriloLuSettings& s) {
    superlu_options_t options;
    set_default_options(&options);
    options.ColPerm = to_colperm(s.ordering);
    options.SymmetricMode = s.symmetric_mode ? YES : NO;
    options.DiagPivotThresh = s.diag_pivot_thresh;
    options.PrintStat = NO;
    return options;
}

void release(OstriloLuFactors* f) {
    if (f == nullptr) return;
    if (f->L.Store != nullptr) Destroy_SuperNode_Matrix(&f->L);
    if (f->U.Store != nullptr) Destroy_CompCol_Matrix(&f->U);
    delete f;
}

struct Release {
    void operator()(OstriloLuFactors* f) const { release(f); }
};

// Runs `work`, turning whatever it throws into the outcome.
template <class Work>
void guarded(OstriloLuOutcome* outcome, const Work& work) {
    outcome->status = OSTRILO_LU_FINISHED;
    outcome->info = 0;
    outcome->message[0] = '\0';
    try {
        work();
    } catch (const Aborted& a) {
        outcome->status = OSTRILO_LU_ABORTED;
        std::snprintf(outcome->message, sizeof outcome->message, "%s", a.message);
    } catch (const std::bad_alloc&) {
        outcome->status = OSTRILO_LU_NO_MEMORY;
    } catch (...) {
        outcome->status = OSTRILO_LU_ABORTED;
        std::snprintf(outcome->message, sizeof outcome->message, "%s", "an exception of an unknown kind");
    }
}

void order_columns(int ordering, const OstriloLuMatrix* matrix, int* perm, OstriloLuOutcome* outcome) {
    guarded(outcome, [&] {
        View view(*matrix);
        get_perm_c(static_cast<int>(to_colperm(ordering)), &view.A, perm);
    });
}

void factorise(const OstriloLuSettings* settings, const OstriloLuMatrix* matrix, int* perm_c, int* perm_r,
               OstriloLuFactors** factors, OstriloLuOutcome* outcome) {
    *factors = nullptr;
    guarded(outcome, [&] {
        const int n = matrix->n;
        std::unique_ptr<OstriloLuFactors, Release> f(new OstriloLuFactors);
        superlu_options_t options = options_of(*settings);
        std::vector<int> etree(static_cast<std::size_t>(n));
        View view(*matrix);
        Permuted permuted;
        sp_preorder(&options, &view.A, perm_c, etree.data(), &permuted.AC);
        permuted.made = true;
        StatGuard stat;
        GlobalLU_t glu{};
        int info = 0;
        dgstrf(&options, &permuted.AC, sp_ienv(2), sp_ienv(1), etree.data(), nullptr, 0, perm_c, perm_r, &f->L,
               &f->U, &glu, &stat.stat, &info);
        outcome->info = info;
        if (info == 0) {
            *factors = f.release();
        } else if (info > n) {
            // L and U are not made on this path.
            f->L.Store = nullptr;
            f->U.Store = nullptr;
        }
    });
}

void solve(OstriloLuFactors* factors, int* perm_c, int* perm_r, int n, int nrhs, double* b,
           OstriloLuOutcome* outcome) {
    guarded(outcome, [&] {
        Dense dense(n, nrhs, b);
        StatGuard stat;
        int info = 0;
        dgstrs(NOTRANS, &factors->L, &factors->U, perm_c, perm_r, &dense.B, &stat.stat, &info);
        outcome->info = info;
    });
}

}  // namespace

// SuperLU ends the process on the failures it does not report (most of them
// allocations). Defined here, this replaces the library's own and unwinds
// to the entry that called into the library instead.
extern "C" void superlu_abort_and_exit(char* message) {
    Aborted aborted{};
    std::snprintf(aborted.message, sizeof aborted.message, "%s", message != nullptr ? message : "");
    throw aborted;
}

extern "C" const OstriloSuperLu* ostrilo_superlu_table() {
    static const OstriloSuperLu table{OSTRILO_SUPERLU_TABLE_VERSION, order_columns, factorise, solve, release};
    return &table;
}
