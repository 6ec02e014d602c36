// The mesh network: cells, branches and the contact maps, in dense arrays.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"

namespace ostrilo {

// An array entry with no value: a cell without a result, a figure that does
// not apply.
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Dense arrays of the network and the results.
using RealArray = Eigen::VectorXd;
// Node indices of a branch's ends take 32 bits: a network of 2^31 cells
// would need hundreds of gigabytes before its branches were counted.
using EdgeArray = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// A column of texts that repeat: a branch's kind, the ids of the copper it
// joins. Each entry is the number of its text in a table of the distinct
// texts, so millions of branches share a few thousand strings instead of
// holding one each. Reads as a sequence of const std::string&; a reference to
// an entry's text stays valid while the column lives, whatever is added.
class TextColumn {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;
        const_iterator() = default;
        const_iterator(const TextColumn* column, std::size_t at) : column_(column), at_(at) {}
        reference operator*() const { return (*column_)[at_]; }
        pointer operator->() const { return &(*column_)[at_]; }
        reference operator[](difference_type k) const { return (*column_)[at_ + static_cast<std::size_t>(k)]; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++at_; return old; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { const_iterator old = *this; --at_; return old; }
        const_iterator& operator+=(difference_type k) { at_ += static_cast<std::size_t>(k); return *this; }
        const_iterator& operator-=(difference_type k) { at_ -= static_cast<std::size_t>(k); return *this; }
        friend const_iterator operator+(const_iterator i, difference_type k) { return i += k; }
        friend const_iterator operator+(difference_type k, const_iterator i) { return i += k; }
        friend const_iterator operator-(const_iterator i, difference_type k) { return i -= k; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        const TextColumn* column_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string;
    using size_type = std::size_t;
    using reference = const std::string&;
    using const_reference = const std::string&;

    TextColumn() = default;
    TextColumn(std::initializer_list<std::string> texts);
    TextColumn(const TextColumn& other);
    TextColumn(TextColumn&& other) noexcept { swap(other); }
    TextColumn& operator=(const TextColumn& other);
    TextColumn& operator=(TextColumn&& other) noexcept;
    void swap(TextColumn& other) noexcept;

    std::size_t size() const { return codes_.size(); }
    bool empty() const { return codes_.empty(); }
    const std::string& operator[](std::size_t i) const { return texts_[codes_[i]]; }
    const std::string& at(std::size_t i) const;  // throws std::out_of_range past the end
    const std::string& front() const { return (*this)[0]; }
    const std::string& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // The number of distinct texts held (never fewer than once held).
    std::size_t distinct() const { return texts_.size(); }

    void push_back(std::string_view text);
    // Another entry reading as entry i does, found without looking its text up.
    void repeat(std::size_t i) { codes_.push_back(codes_[i]); }
    // Entry i now reads `text`; the other entries keep theirs.
    void set(std::size_t i, std::string_view text);
    // `count` entries, each reading `text`, in place of what was held.
    void assign(std::size_t count, std::string_view text);
    void pop_back() { codes_.pop_back(); }
    void reserve(std::size_t count) { codes_.reserve(count); }
    // Where the entries' codes are kept, reserved room included, and its
    // size in bytes: for a caller that has its fresh pages mapped in before
    // filling it.
    std::pair<const void*, std::size_t> storage() const {
        return {codes_.data(), sizeof(std::uint32_t) * codes_.capacity()};
    }
    void clear();
    // Every entry of `other`, in order, after this column's.
    void append(const TextColumn& other);

    // Entry by entry, by text (not by how the texts are numbered).
    bool operator==(const TextColumn& other) const;

private:
    std::uint32_t code_of(std::string_view text);
    std::vector<std::uint32_t> codes_;
    std::deque<std::string> texts_;  // a deque: growing it moves no text
    std::unordered_map<std::string_view, std::uint32_t> index_;  // views into texts_
};

// The ids of the copper items a cell carries, read as a const vector of
// texts. Copies share one list, so the mesher gives the millions of cells of
// one plane a single copy of its id.
class IdList {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    IdList() = default;
    IdList(std::vector<std::string> ids);  // implicit, as a vector's value
    IdList(std::initializer_list<std::string> ids) : IdList(std::vector<std::string>(ids)) {}

    const std::vector<std::string>& list() const { return ids_ ? *ids_ : none(); }
    operator const std::vector<std::string>&() const { return list(); }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }
    std::size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    const std::string& operator[](std::size_t i) const { return list()[i]; }
    const std::string& front() const { return list().front(); }
    const std::string& back() const { return list().back(); }

    bool operator==(const IdList& other) const { return list() == other.list(); }
    friend bool operator==(const IdList& a, const std::vector<std::string>& b) { return a.list() == b; }

private:
    static const std::vector<std::string>& none();
    std::shared_ptr<const std::vector<std::string>> ids_;  // null: no ids
};

struct Cell {
    Geom polygon;
    int layer = 0;
    double x = 0.0;
    double y = 0.0;
    double thickness = 0.0;
    IdList item_ids;
    std::string net;
};

// (node, weight) pairs sharing one contact's current; weights sum to 1.
using ContactWeights = std::vector<std::pair<std::int64_t, double>>;

// Seconds per meshing stage, in the order the stages ran.
using StageTimings = std::vector<std::pair<std::string, double>>;

struct Network {
    std::vector<Cell> cells;
    EdgeArray edges;  // (E, 2) node indices
    RealArray resistance;
    RealArray area;
    RealArray length;
    TextColumn kinds;
    TextColumn item_ids;
    std::map<std::string, std::int64_t> contact_nodes;  // by contact id and by label
    double mesh_size = 0.0;
    std::vector<std::string> warnings;
    std::map<std::string, ContactWeights> contact_weights;
    StageTimings timings;
    // Joined two-rail network only: each rail's meshing timings under its net
    // name, power net first (timings stays empty then), and each rail's own
    // contact maps in the joined numbering, keyed by net name, so a label that
    // names a pad on both rails still finds the pad of the rail asked for.
    std::vector<std::pair<std::string, StageTimings>> rail_timings;
    std::map<std::string, std::map<std::string, std::int64_t>> rail_contact_nodes;
    std::map<std::string, std::map<std::string, ContactWeights>> rail_contact_weights;

    // Barrel branches whose ends spread over the land cells that the plated
    // ring overlaps: branch index -> the (node, weight) pairs of its first and
    // second end, weights by overlap area summing to one (an end on a single
    // cell holds its edge node with weight 1). Such a branch joins the
    // weighted mean voltages of its ends and hands its current to each end's
    // cells by the same weights; `edges` keeps each end's nearest land cell.
    std::map<std::int64_t, std::array<ContactWeights, 2>> spread_ends;

    std::size_t node_count() const { return cells.size(); }
    std::size_t branch_count() const { return static_cast<std::size_t>(edges.rows()); }
};

}  // namespace ostrilo
