// Mirroring and the node-block hint of the circuit's sparse system, and the
// small vector reductions of the solve.
#include "ostrilo/circuit/sparse.hpp"

#include <algorithm>
#include <cmath>

#include "ostrilo/stamping.hpp"

namespace ostrilo::circuit {

// The stamps and the scaling give the two mirror entries of a symmetric
// matrix products taken in different orders, so they may differ in the last
// bit; the factorisation takes a symmetric matrix by Cholesky only when it is
// so bit for bit. Each entry below the diagonal gets its mirror's value (the
// pattern is symmetric by construction; an entry without a mirror stays).
// Only entries below the diagonal are written and only entries above it
// read, so the columns can be taken side by side.
void mirror_upper_triangle(SparseMatrix& m, unsigned threads) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    double* values = m.valuePtr();
    for_each_span(static_cast<std::size_t>(m.outerSize()), ITEM_SPAN, threads,
                  [&](std::size_t first, std::size_t last) {
        for (Index c = static_cast<Index>(first); c < static_cast<Index>(last); ++c)
            for (int k = outer[c]; k < outer[c + 1]; ++k) {
                const int r = inner[k];
                if (r <= c) continue;
                const int* begin = inner + outer[r];
                const int* end = inner + outer[r + 1];
                const int* at = std::lower_bound(begin, end, static_cast<int>(c));
                if (at != end && *at == c) values[k] = values[at - inner];
            }
    });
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
