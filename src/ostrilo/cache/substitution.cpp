// Triangular substitutions with a Cholesky factor in its own order.

#include "ostrilo/cache/cholesky.hpp"

#include "ostrilo/cache/workspace.hpp"

namespace ostrilo::cache_detail {

namespace {

// A dense CHOLMOD view of column-major memory (no copy).
cholmod_dense dense_view(Eigen::MatrixXd& x) {
    cholmod_dense d{};
    d.nrow = static_cast<std::size_t>(x.rows());
    d.ncol = static_cast<std::size_t>(x.cols());
    d.nzmax = d.nrow * d.ncol;
    d.d = d.nrow;
    d.x = x.data();
    d.z = nullptr;
    d.xtype = CHOLMOD_REAL;
    d.dtype = CHOLMOD_DOUBLE;
    return d;
}

void simplicial_forward(const SimplicialView& l, Eigen::Index n, Eigen::MatrixXd& x) {
    for (Eigen::Index col = 0; col < x.cols(); ++col) {
        double* v = x.col(col).data();
        for (Eigen::Index j = 0; j < n; ++j) {
            const CholInt start = l.p[j], end = l.p[j + 1];
            const double vj = v[j] / l.x[start];
            v[j] = vj;
            if (vj == 0.0) continue;
            for (CholInt k = start + 1; k < end; ++k) v[l.rows[k]] -= l.x[k] * vj;
        }
    }
}

void simplicial_backward(const SimplicialView& l, Eigen::Index n, Eigen::MatrixXd& x) {
    for (Eigen::Index col = 0; col < x.cols(); ++col) {
        double* v = x.col(col).data();
        for (Eigen::Index j = n - 1; j >= 0; --j) {
            const CholInt start = l.p[j], end = l.p[j + 1];
            double sum = v[j];
            for (CholInt k = start + 1; k < end; ++k) sum -= l.x[k] * v[l.rows[k]];
            v[j] = sum / l.x[start];
        }
    }
}

}  // namespace

// L x = b (forward) or L' x = b (backward) in the factor's own order, in
// place; CHOLMOD's substitutions without its allocation of a second copy.
void substitute(CholeskyFactor& f, Eigen::MatrixXd& x, bool forward) {
    if (x.cols() == 0 || x.rows() == 0) return;
    if (!f.L->is_super) {
        const SimplicialView l(f);
        if (forward) simplicial_forward(l, f.leading, x);
        else simplicial_backward(l, f.leading, x);
        return;
    }
    cholmod_dense b = dense_view(x);
    const BlasUse blas;
    cholmod_dense* work = cholmod_allocate_dense(f.L->maxesize, static_cast<std::size_t>(x.cols()),
                                                   f.L->maxesize, CHOLMOD_REAL, &f.common);
    if (work == nullptr) check_cholmod(f.common, f.leading);
    const int ok = forward ? cholmod_super_lsolve(f.L, &b, work, &f.common)
                           : cholmod_super_ltsolve(f.L, &b, work, &f.common);
    cholmod_free_dense(&work, &f.common);
    if (!ok) {
        check_cholmod(f.common, f.leading);
        throw FactorError("Cholesky solve failed.");
    }
}

}  // namespace ostrilo::cache_detail
