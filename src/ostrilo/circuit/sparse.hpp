// Small sparse-matrix and union-find helpers of the circuit solve. For the
// files of this folder only.
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/model.hpp"
#include "ostrilo/stamping.hpp"

namespace ostrilo::circuit {

using Index = std::int64_t;
using Vector = Eigen::VectorXd;

// Union-find over node indices (path halving, union by size).
class DisjointSets {
public:
    explicit DisjointSets(Index n) : parent_(static_cast<std::size_t>(n)), size_(static_cast<std::size_t>(n), 1) {
        std::iota(parent_.begin(), parent_.end(), Index{0});
    }
    Index find(Index i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }
    void unite(Index a, Index b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
    }
    // One label per node: the root of its set. The roots are looked up
    // without shortening the paths, so spans of nodes are labelled side by
    // side; union by size keeps every path short.
    std::vector<Index> labels(unsigned threads) const {
        std::vector<Index> out(parent_.size());
        for_each_span(out.size(), ITEM_SPAN, threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                Index at = static_cast<Index>(i);
                while (parent_[at] != at) at = parent_[at];
                out[i] = at;
            }
        });
        return out;
    }

private:
    std::vector<Index> parent_;
    std::vector<Index> size_;
};

// Each entry below the diagonal takes its mirror's value; columns cut in
// spans side by side on `threads` threads.
void mirror_upper_triangle(SparseMatrix& m, unsigned threads);

FactorHint node_block_hint(const SparseMatrix& m, Index leading);

// One column of a port incidence matrix: (node or variable, signed weight),
// ascending, repeated positions summed.
using Column = std::vector<std::pair<Index, double>>;

double dot(const Column& column, const Vector& values, bool nan_as_zero = false);

double inf_norm(const Vector& v);

double nan_to_num(double v);

}  // namespace ostrilo::circuit
