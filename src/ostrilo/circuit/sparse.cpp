// Compression, mirroring and the node-block hint of the circuit's sparse
// system, and the small vector reductions of the solve.
#include "ostrilo/circuit/sparse.hpp"

#include <algorithm>
#include <cmath>

namespace ostrilo::circuit {

// Compressed-column form of `t` (size x size), rows ascending in each column;
// `slot[k]` receives the position of contribution k in the value array.
SparseMatrix compress(const Triplets& t, Index size, std::vector<int>* slot) {
    const std::size_t count = t.size();
    std::vector<int> start(static_cast<std::size_t>(size) + 1, 0);
    for (int c : t.cols) ++start[static_cast<std::size_t>(c) + 1];
    for (Index c = 0; c < size; ++c) start[c + 1] += start[c];
    std::vector<int> order(count);
    {
        std::vector<int> fill(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < count; ++k) order[fill[t.cols[k]]++] = static_cast<int>(k);
    }
    std::vector<int> outer(static_cast<std::size_t>(size) + 1, 0);
    std::vector<int> inner;
    std::vector<double> values;
    inner.reserve(count);
    values.reserve(count);
    if (slot != nullptr) slot->assign(count, -1);
    for (Index c = 0; c < size; ++c) {
        auto first = order.begin() + start[c];
        auto last = order.begin() + start[c + 1];
        std::stable_sort(first, last, [&](int a, int b) { return t.rows[a] < t.rows[b]; });
        for (auto it = first; it != last; ++it) {
            const int k = *it;
            if (inner.empty() || static_cast<int>(inner.size()) == outer[c] || inner.back() != t.rows[k]) {
                inner.push_back(t.rows[k]);
                values.push_back(t.values[k]);
            } else {
                values.back() += t.values[k];
            }
            if (slot != nullptr) (*slot)[k] = static_cast<int>(values.size()) - 1;
        }
        outer[c + 1] = static_cast<int>(inner.size());
    }
    SparseMatrix m(size, size);
    m.resizeNonZeros(static_cast<Index>(values.size()));
    std::copy(outer.begin(), outer.end(), m.outerIndexPtr());
    std::copy(inner.begin(), inner.end(), m.innerIndexPtr());
    std::copy(values.begin(), values.end(), m.valuePtr());
    return m;
}

// The stamps and the scaling give the two mirror entries of a symmetric
// matrix products taken in different orders, so they may differ in the last
// bit; the factorisation takes a symmetric matrix by Cholesky only when it is
// so bit for bit. Each entry below the diagonal gets its mirror's value (the
// pattern is symmetric by construction; an entry without a mirror stays).
void mirror_upper_triangle(SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    double* values = m.valuePtr();
    for (Index c = 0; c < m.outerSize(); ++c)
        for (int k = outer[c]; k < outer[c + 1]; ++k) {
            const int r = inner[k];
            if (r <= c) continue;
            const int* begin = inner + outer[r];
            const int* end = inner + outer[r + 1];
            const int* at = std::lower_bound(begin, end, static_cast<int>(c));
            if (at != end && *at == c) values[k] = values[at - inner];
        }
}

// The circuit's node block (the first `leading` rows: conductances of the
// copper, without the gauges) is positive
// semi-definite, and definite once one node of each of its connected parts
// is tied down: the factorisation gets one anchor per part (an anchor on a
// part already held by a gauge costs a border column and changes nothing).
// The rows of the sources, the spread barrels and the resistive loads border
// it.
FactorHint node_block_hint(const SparseMatrix& m, Index leading) {
    FactorHint hint;
    hint.leading = leading;
    DisjointSets parts(leading);
    for (Index c = 0; c < leading; ++c)
        for (SparseMatrix::InnerIterator it(m, c); it; ++it)
            if (it.row() < leading && it.row() != c) parts.unite(it.row(), c);
    std::vector<char> anchored(static_cast<std::size_t>(leading), 0);
    for (Index j = 0; j < leading; ++j) {
        const Index at = parts.find(j);
        if (anchored[static_cast<std::size_t>(at)]) continue;
        anchored[static_cast<std::size_t>(at)] = 1;
        hint.anchors.push_back(static_cast<int>(j));
    }
    return hint;
}

// Column transposed times a node vector; NaN entries count as 0 when asked.
double dot(const Column& column, const Vector& values, bool nan_as_zero) {
    double sum = 0.0;
    for (const auto& [node, w] : column) {
        const double v = values[node];
        sum += w * ((nan_as_zero && std::isnan(v)) ? 0.0 : v);
    }
    return sum;
}

double inf_norm(const Vector& v) { return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff(); }

// NaN as 0, infinities as the largest finite magnitudes.
double nan_to_num(double v) {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    return v;
}

}  // namespace ostrilo::circuit
