#include "ostrilo/cache.hpp"

#include <Eigen/OrderingMethods>
#include <openssl/evp.h>
#include <slu_ddefs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <variant>

#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

// --- SHA-256 -------------------------------------------------------------------------

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            throw RuntimeError("SHA-256 digest could not be started.");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size) {
        if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) throw RuntimeError("SHA-256 digest failed.");
    }
    void update(const std::string& bytes) { update(bytes.data(), bytes.size()); }

    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) throw RuntimeError("SHA-256 digest failed.");
        static constexpr char HEX[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * size);
        for (unsigned int i = 0; i < size; ++i) {
            out += HEX[digest[i] >> 4];
            out += HEX[digest[i] & 0xF];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// --- canonical text ----------------------------------------------------------------------
// Exact and unambiguous: texts in repr quoting (injective), reals in shortest
// round-trip form ("-0.0" apart from "0.0"), the words None/True/False that
// no number or quoted text can produce, records as Name(field=value, ...),
// lists in [...], tuples and pairs in (...), maps in {key: value} in key
// order.

std::string canon(const std::string& v) { return repr(v); }
std::string canon(double v) { return real_repr(v); }
std::string canon(int v) { return std::to_string(v); }
std::string canon(bool v) { return v ? "True" : "False"; }
std::string canon(const std::optional<double>& v) { return v ? real_repr(*v) : "None"; }

std::string canon(const MetaValue& v) {
    if (const double* d = std::get_if<double>(&v)) return canon(*d);
    if (const bool* b = std::get_if<bool>(&v)) return canon(*b);
    const auto& p = std::get<std::pair<double, double>>(v);
    return "(" + canon(p.first) + ", " + canon(p.second) + ")";
}

std::string canon(const Metadata& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m) {
        if (!first) out += ", ";
        first = false;
        out += canon(key) + ": " + canon(value);
    }
    return out + "}";
}

std::string canon(const Layer& l);
std::string canon(const Contact& c);
std::string canon(const Via& v);

template <typename T>
std::string canon(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += canon(list[i]);
    }
    return out + "]";
}

// Builds "Name(a=..., b=...)" field by field.
class RecordText {
public:
    explicit RecordText(const char* name) : out_(name) { out_ += '('; }
    template <typename T>
    RecordText& field(const char* name, const T& value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += '=';
        out_ += canon(value);
        return *this;
    }
    std::string str() const { return out_ + ")"; }

private:
    std::string out_;
    bool first_ = true;
};

std::string canon(const Layer& l) {
    return RecordText("Layer").field("id", l.id).field("name", l.name).field("thickness", l.thickness).field("z", l.z).str();
}

std::string canon(const Contact& c) {
    return RecordText("Contact")
        .field("id", c.id)
        .field("label", c.label)
        .field("net", c.net)
        .field("x", c.x)
        .field("y", c.y)
        .field("layers", c.layers)
        .field("kind", c.kind)
        .field("item_ids", c.item_ids)
        .str();
}

std::string canon(const Via& v) {
    return RecordText("Via")
        .field("id", v.id)
        .field("net", v.net)
        .field("x", v.x)
        .field("y", v.y)
        .field("diameter", v.diameter)
        .field("drill", v.drill)
        .field("layers", v.layers)
        .field("kind", v.kind)
        .field("unsupported_reason", v.unsupported_reason)
        .str();
}

// --- set-up JSON ---------------------------------------------------------------------

// A JSON string: quote, backslash and control characters escaped, every other
// byte kept, so distinct texts stay distinct even when not valid UTF-8.
std::string json_string(const std::string& s) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Shortest round-trip reals; the non-finite ones as fixed tokens.
std::string json_real(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return real_repr(v);
}

std::string json_bool(bool v) { return v ? "true" : "false"; }

std::string setup_json(const SimulationConfig& c) {
    // std::map keeps the keys sorted.
    std::map<std::string, std::string> fields = {
        {"power_net", json_string(c.power_net)},
        {"return_net", json_string(c.return_net)},
        {"ideal_ground", json_bool(c.ideal_ground)},
        {"mesh_size", json_real(c.mesh_size)},
        {"max_nodes", std::to_string(c.max_nodes)},
        {"copper_thickness", json_real(c.copper_thickness)},
        {"via_plating", json_real(c.via_plating)},
        {"board_thickness", json_real(c.board_thickness)},
        {"temperature", json_real(c.temperature)},
        {"rho20", json_real(c.rho20)},
        {"alpha", json_real(c.alpha)},
        {"adaptive", json_bool(c.adaptive)},
        {"adaptive_levels", std::to_string(c.adaptive_levels)},
    };
    if (c.adaptive) {
        // The adaptive mesh refines around the terminals, so their contacts
        // shape it.
        std::string pairs = "[";
        bool first = true;
        auto add = [&](const std::string& contact, const std::string& ret) {
            if (!first) pairs += ", ";
            first = false;
            pairs += "[" + json_string(contact) + ", " + json_string(ret) + "]";
        };
        for (const auto& s : c.sources) add(s.contact, s.return_contact);
        for (const auto& l : c.loads) add(l.contact, l.return_contact);
        fields["terminal_geometry"] = pairs + "]";
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ", ";
        first = false;
        out += json_string(key) + ": " + value;
    }
    return out + "}";
}

// --- the caches ----------------------------------------------------------------------

constexpr std::size_t CAPACITY = 2;

std::recursive_mutex& cache_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Least recently used first.
template <typename V>
using LruList = std::vector<std::pair<std::string, V>>;

template <typename V>
typename LruList<V>::iterator find_entry(LruList<V>& list, const std::string& key) {
    auto it = list.begin();
    while (it != list.end() && it->first != key) ++it;
    return it;
}

// Moves the entry to the most recently used end; returns a reference to it.
template <typename V>
V& touch(LruList<V>& list, typename LruList<V>::iterator it) {
    std::rotate(it, it + 1, list.end());
    return list.back().second;
}

template <typename V>
void trim_to_capacity(LruList<V>& list) {
    while (list.size() > CAPACITY) list.erase(list.begin());
}

// One SuperLU factorisation: L and U with the row and (post-ordered) column
// permutations that the triangular solves need.
struct Factorisation {
    SuperMatrix L{};
    SuperMatrix U{};
    std::vector<int> perm_r;
    std::vector<int> perm_c;
    int n = 0;

    Factorisation() = default;
    Factorisation(const Factorisation&) = delete;
    Factorisation& operator=(const Factorisation&) = delete;
    ~Factorisation() {
        if (L.Store != nullptr) Destroy_SuperNode_Matrix(&L);
        if (U.Store != nullptr) Destroy_CompCol_Matrix(&U);
    }
};

LruList<std::shared_ptr<const Network>>& meshes() {
    static LruList<std::shared_ptr<const Network>> list;
    return list;
}

LruList<std::shared_ptr<Factorisation>>& factors() {
    static LruList<std::shared_ptr<Factorisation>> list;
    return list;
}

FactorOptions& current_options() {
    static FactorOptions options;
    return options;
}

colperm_t to_colperm(ColumnOrdering o) {
    switch (o) {
        case ColumnOrdering::Natural: return NATURAL;
        case ColumnOrdering::MmdAtA: return MMD_ATA;
        case ColumnOrdering::MmdAtPlusA: return MMD_AT_PLUS_A;
        case ColumnOrdering::Colamd: return COLAMD;
        case ColumnOrdering::AmdAtPlusA: return MY_PERMC;
    }
    return COLAMD;
}

// A compressed-column view of `m` for SuperLU, which takes non-const
// pointers but only reads the arrays.
struct SuperLuView {
    SuperMatrix A{};
    explicit SuperLuView(const SparseMatrix& m) {
        dCreate_CompCol_Matrix(&A, static_cast<int>(m.rows()), static_cast<int>(m.cols()),
                               static_cast<int>(m.nonZeros()), const_cast<double*>(m.valuePtr()),
                               const_cast<int*>(m.innerIndexPtr()), const_cast<int*>(m.outerIndexPtr()), SLU_NC,
                               SLU_D, SLU_GE);
    }
    ~SuperLuView() { Destroy_SuperMatrix_Store(&A); }
    SuperLuView(const SuperLuView&) = delete;
    SuperLuView& operator=(const SuperLuView&) = delete;
};

void require_square(const SparseMatrix& m) {
    if (m.rows() != m.cols())
        throw FactorError("Sparse LU needs a square matrix, not " + std::to_string(m.rows()) + " x " +
                          std::to_string(m.cols()) + ".");
}

// Compressed form, copied only when the matrix is not compressed already.
const SparseMatrix& compressed(const SparseMatrix& m, SparseMatrix& storage) {
    if (m.isCompressed()) return m;
    storage = m;
    storage.makeCompressed();
    return storage;
}

class StatGuard {
public:
    StatGuard() { StatInit(&stat); }
    ~StatGuard() { StatFree(&stat); }
    StatGuard(const StatGuard&) = delete;
    StatGuard& operator=(const StatGuard&) = delete;
    SuperLUStat_t stat{};
};

superlu_options_t superlu_options(const FactorOptions& o) {
    superlu_options_t options;
    set_default_options(&options);
    options.ColPerm = to_colperm(o.ordering);
    options.SymmetricMode = o.symmetric_mode ? YES : NO;
    options.DiagPivotThresh = o.diag_pivot_thresh;
    options.PrintStat = NO;
    return options;
}

std::vector<int> order_columns(const SparseMatrix& m, ColumnOrdering ordering) {
    std::vector<int> perm(static_cast<std::size_t>(m.cols()));
    if (perm.empty()) return perm;
    if (ordering == ColumnOrdering::AmdAtPlusA) {
        // Eigen's ordering lists, for each pivot position, the column taken
        // there; SuperLU wants each column's position.
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> pivots;
        Eigen::AMDOrdering<int>()(m, pivots);
        for (int k = 0; k < pivots.size(); ++k) perm[static_cast<std::size_t>(pivots.indices()[k])] = k;
        return perm;
    }
    SuperLuView view(m);
    get_perm_c(static_cast<int>(to_colperm(ordering)), &view.A, perm.data());
    return perm;
}

// Factorises a square compressed-column matrix; throws FactorError when
// SuperLU reports an exactly singular factor or runs out of memory.
std::shared_ptr<Factorisation> factorise(const SparseMatrix& m, const FactorOptions& opts,
                                         const ColumnPermutation* permutation) {
    const int n = static_cast<int>(m.cols());
    auto f = std::make_shared<Factorisation>();
    f->n = n;
    if (n == 0) return f;
    // SuperLU cannot size its work space for a matrix with no stored entry.
    if (m.nonZeros() == 0) throw FactorError("Matrix is exactly singular: it has no stored entry.");
    // SuperLU reads uninitialised memory for a row or column without any
    // stored entry; such a matrix is structurally singular anyway.
    {
        std::vector<char> row_used(static_cast<std::size_t>(n), 0);
        for (int j = 0; j < n; ++j) {
            const auto begin = m.outerIndexPtr()[j];
            const auto end = m.outerIndexPtr()[j + 1];
            if (begin == end)
                throw FactorError("Matrix is exactly singular: column " + std::to_string(j) + " has no stored entry.");
            for (auto k = begin; k < end; ++k) row_used[static_cast<std::size_t>(m.innerIndexPtr()[k])] = 1;
        }
        for (int i = 0; i < n; ++i) {
            if (!row_used[static_cast<std::size_t>(i)])
                throw FactorError("Matrix is exactly singular: row " + std::to_string(i) + " has no stored entry.");
        }
    }
    superlu_options_t options = superlu_options(opts);
    if (permutation != nullptr) {
        if (permutation->perm_c.size() != static_cast<std::size_t>(n))
            throw FactorError("Column permutation of " + std::to_string(permutation->perm_c.size()) +
                              " entries does not fit a matrix of " + std::to_string(n) + " columns.");
        std::vector<char> seen(static_cast<std::size_t>(n), 0);
        for (int j : permutation->perm_c) {
            if (j < 0 || j >= n || seen[static_cast<std::size_t>(j)])
                throw FactorError("Column permutation is not a permutation of the matrix's columns.");
            seen[static_cast<std::size_t>(j)] = 1;
        }
        f->perm_c = permutation->perm_c;
    } else {
        f->perm_c = order_columns(m, opts.ordering);
    }
    f->perm_r.assign(static_cast<std::size_t>(n), 0);
    std::vector<int> etree(static_cast<std::size_t>(n));

    SuperLuView view(m);
    SuperMatrix AC{};
    sp_preorder(&options, &view.A, f->perm_c.data(), etree.data(), &AC);
    StatGuard stat;
    GlobalLU_t glu{};
    int info = 0;
    dgstrf(&options, &AC, sp_ienv(2), sp_ienv(1), etree.data(), nullptr, 0, f->perm_c.data(), f->perm_r.data(),
           &f->L, &f->U, &glu, &stat.stat, &info);
    Destroy_CompCol_Permuted(&AC);
    if (info > n) {
        // L and U are not made on this path.
        f->L.Store = nullptr;
        f->U.Store = nullptr;
        throw FactorError("Sparse LU ran out of memory after " + std::to_string(info - n) + " bytes.");
    }
    if (info > 0)
        throw FactorError("Matrix is exactly singular: U(" + std::to_string(info - 1) + ", " +
                          std::to_string(info - 1) + ") is zero.");
    if (info < 0) throw FactorError("Sparse LU rejected argument " + std::to_string(-info) + ".");
    return f;
}

Eigen::MatrixXd solve_with(Factorisation& f, const Eigen::MatrixXd& rhs) {
    if (rhs.rows() != f.n)
        throw FactorError("Right-hand side has " + std::to_string(rhs.rows()) + " rows for a matrix of " +
                          std::to_string(f.n) + ".");
    Eigen::MatrixXd answer = rhs;
    if (f.n == 0 || answer.cols() == 0) return answer;
    SuperMatrix B{};
    dCreate_Dense_Matrix(&B, f.n, static_cast<int>(answer.cols()), answer.data(), f.n, SLU_DN, SLU_D, SLU_GE);
    StatGuard stat;
    int info = 0;
    dgstrs(NOTRANS, &f.L, &f.U, f.perm_c.data(), f.perm_r.data(), &B, &stat.stat, &info);
    Destroy_SuperMatrix_Store(&B);
    if (info != 0) throw FactorError("Sparse triangular solve rejected argument " + std::to_string(-info) + ".");
    return answer;
}

}  // namespace

// --- mesh key ------------------------------------------------------------------------

std::string mesh_key(const BoardData& board, const SimulationConfig& config) {
    Sha256 digest;
    for (const auto& item : board.items) {
        if (item.net != config.power_net && item.net != config.return_net) continue;
        digest.update(item.polygon.wkb());
        digest.update("(" + canon(item.id) + ", " + canon(item.net) + ", " + canon(item.layer) + ", " +
                      canon(item.kind) + ", " + canon(item.metadata) + ")");
    }
    digest.update("(" + canon(board.layers) + ", " + canon(board.contacts) + ", " + canon(board.vias) + ", " +
                  canon(board.board_thickness) + ", " + canon(board.warnings) + ")");
    digest.update(setup_json(config));
    return digest.hex();
}

// --- mesh cache ----------------------------------------------------------------------

std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::string& key, const std::function<std::shared_ptr<const Network>()>& factory) {
    {
        std::lock_guard guard(cache_lock());
        auto& list = meshes();
        auto it = find_entry(list, key);
        if (it != list.end()) return {touch(list, it), true};
    }
    // Meshing runs outside the lock: two callers missing on one key both mesh.
    std::shared_ptr<const Network> built = factory();
    {
        std::lock_guard guard(cache_lock());
        auto& list = meshes();
        auto it = find_entry(list, key);
        if (it != list.end()) {
            it->second = built;  // a concurrent store: replaced, keeping its place
        } else {
            list.emplace_back(key, built);
            trim_to_capacity(list);
        }
    }
    return {built, false};
}

// --- factorisation cache ---------------------------------------------------------------

FactorOptions symmetric_factor_options() {
    return FactorOptions{ColumnOrdering::MmdAtPlusA, true, 0.001};
}

void set_factor_options(const FactorOptions& options) {
    std::lock_guard guard(cache_lock());
    current_options() = options;
}

FactorOptions factor_options() {
    std::lock_guard guard(cache_lock());
    return current_options();
}

ColumnPermutation column_permutation(const SparseMatrix& matrix) {
    return column_permutation(matrix, factor_options().ordering);
}

ColumnPermutation column_permutation(const SparseMatrix& matrix, ColumnOrdering ordering) {
    require_square(matrix);
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    // The minimum-degree routines are not known to be re-entrant.
    std::lock_guard guard(cache_lock());
    return ColumnPermutation{ordering, order_columns(m, ordering)};
}

std::string factor_key(const SparseMatrix& matrix) {
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    Sha256 digest;
    digest.update(m.outerIndexPtr(), sizeof(int) * static_cast<std::size_t>(m.outerSize() + 1));
    digest.update(m.innerIndexPtr(), sizeof(int) * static_cast<std::size_t>(m.nonZeros()));
    digest.update(m.valuePtr(), sizeof(double) * static_cast<std::size_t>(m.nonZeros()));
    const std::int64_t shape[2] = {static_cast<std::int64_t>(m.rows()), static_cast<std::int64_t>(m.cols())};
    digest.update(shape, sizeof shape);
    return digest.hex();
}

FactorSolution factor_solve(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse,
                            const ColumnPermutation* permutation) {
    require_square(matrix);
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    const std::string key = reuse ? factor_key(m) : std::string();

    FactorSolution out;
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(cache_lock());
        std::shared_ptr<Factorisation> f;
        if (reuse) {
            auto& list = factors();
            auto it = find_entry(list, key);
            if (it != list.end()) {
                f = touch(list, it);
                out.hit = true;
            }
        }
        if (!f) {
            f = factorise(m, current_options(), permutation);
            if (reuse) {
                auto& list = factors();
                list.emplace_back(key, f);
                trim_to_capacity(list);
            }
        }
        out.answer = solve_with(*f, rhs);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

void clear_caches() {
    std::lock_guard guard(cache_lock());
    meshes().clear();
    factors().clear();
}

std::size_t cached_mesh_count() {
    std::lock_guard guard(cache_lock());
    return meshes().size();
}

std::size_t cached_factor_count() {
    std::lock_guard guard(cache_lock());
    return factors().size();
}

}  // namespace ostrilo
