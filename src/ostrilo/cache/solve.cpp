// factor_solve: the choice of factorisation, the cached solve, and the
// cancellable solve on a thread of its own.

#include "ostrilo/cache.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/cholesky.hpp"
#include "ostrilo/threads.hpp"
#include "ostrilo/cache/lu.hpp"
#include "ostrilo/cache/matrix.hpp"
#include "ostrilo/cache/store.hpp"
#include "ostrilo/cache/timings.hpp"
#include "ostrilo/interrupts.hpp"

namespace ostrilo::cache_detail {

namespace {

// Cholesky where the matrix allows it (and the options do), the sparse LU
// otherwise.
std::shared_ptr<Factorisation> factorise(const SparseMatrix& m, const FactorOptions& opts,
                                         const ColumnPermutation* permutation, const FactorHint* hint) {
    const int n = static_cast<int>(m.cols());
    auto f = std::make_shared<Factorisation>();
    f->n = n;
    if (n == 0) return f;
    if (m.nonZeros() == 0) throw FactorError("Matrix is exactly singular: it has no stored entry.");
    require_no_empty_line(m);
    // A given ordering is checked whichever factorisation then runs.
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
    }
    const FactorThreads threads(opts.threads);
    if (opts.method == FactorMethod::Automatic) f->cholesky = factorise_cholesky(m, opts, hint);
    if (!f->cholesky) {
        const ColumnOrdering ordering = hint != nullptr && hint->lu_ordering ? *hint->lu_ordering : opts.ordering;
        f->lu = factorise_lu(m, opts, ordering, permutation);
    }
    return f;
}

// Rows of a pass over the system that one helper's job takes; fixed, so
// that the spans do not depend on the thread count.
constexpr std::size_t ROW_SPAN = 65536;

// rhs - m x, row by row side by side. The Cholesky factor is taken only for
// a symmetric m, whose row i is its column i, rows ascending: each row
// starts from its rhs and adds m's entries times -x in that order, the very
// sums Eigen's rhs - m * x makes column by column into a copy of rhs, so
// the residual is the same bit for bit, on any number of threads.
Eigen::MatrixXd residual(const SparseMatrix& m, const Eigen::MatrixXd& x, const Eigen::MatrixXd& rhs) {
    Eigen::MatrixXd r(rhs.rows(), rhs.cols());
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    const double* values = m.valuePtr();
    for_each_span(static_cast<std::size_t>(m.cols()), ROW_SPAN, [&](std::size_t begin, std::size_t end) {
        for (Eigen::Index c = 0; c < x.cols(); ++c)
            for (std::size_t i = begin; i < end; ++i) {
                double sum = rhs(static_cast<Eigen::Index>(i), c);
                for (int k = outer[i]; k < outer[i + 1]; ++k) sum += values[k] * -x(inner[k], c);
                r(static_cast<Eigen::Index>(i), c) = sum;
            }
    });
    return r;
}

Eigen::MatrixXd solve_with(Factorisation& f, const SparseMatrix& m, const Eigen::MatrixXd& rhs) {
    if (rhs.rows() != f.n)
        throw FactorError("Right-hand side has " + std::to_string(rhs.rows()) + " rows for a matrix of " +
                          std::to_string(f.n) + ".");
    if (f.n == 0 || rhs.cols() == 0) return rhs;
    if (!f.cholesky) return solve_lu(*f.lu, f.n, rhs);
    // One step of refinement against the matrix itself brings the answer to
    // the accuracy of the pivoted LU (the anchors and the Schur complement
    // otherwise cost a few digits on long chains).
    Eigen::MatrixXd answer = solve_cholesky(*f.cholesky, rhs);
    answer += solve_cholesky(*f.cholesky, residual(m, answer, rhs));
    return answer;
}

}  // namespace

}  // namespace ostrilo::cache_detail

namespace ostrilo {

using namespace cache_detail;

FactorOptions symmetric_factor_options() {
    return FactorOptions{ColumnOrdering::MmdAtPlusA, true, 0.001};
}

}  // namespace ostrilo

namespace ostrilo::cache_detail {

namespace {

// The key of a factorisation to look up and store: worked out at once, or
// on a thread of its own (`later`) while the factorisation runs.
struct PendingKey {
    std::string key;
    std::future<std::string> later;
    std::string get() {
        if (later.valid()) key = later.get();
        return key;
    }
};

// The key hashes every stored byte of the matrix. Only a cached
// factorisation of a matrix of the same order and entry count can share
// it: without one the lookup is bound to miss, so the key is worked out on
// a thread of its own while the factorisation runs and is needed only to
// store it. That thread reads m until the key is got.
PendingKey pending_key(const SparseMatrix& m) {
    bool could_hit = false;
    {
        std::lock_guard guard(cache_lock());
        for (const auto& entry : factors())
            could_hit = could_hit || (entry.second->n == m.cols() && entry.second->nonzeros == m.nonZeros());
    }
    PendingKey out;
    if (could_hit) {
        out.key = factor_key(m);
        return out;
    }
    try {
        out.later = std::async(std::launch::async, [&m] { return factor_key(m); });
    } catch (const std::system_error&) {
        out.key = factor_key(m);  // no thread to spare
    }
    return out;
}

bool given_up(const std::atomic<bool>* abandoned) {
    return abandoned != nullptr && abandoned->load(std::memory_order_acquire);
}

// Factorised outside the cache lock: a factorisation that a cancelled run
// left behind must not hold up the next run's meshes, orderings and
// factorisations while it finishes.
std::shared_ptr<Factorisation> fresh_factorisation(const SparseMatrix& m, const ColumnPermutation* permutation,
                                                   const FactorHint* hint) {
    if (hint != nullptr && hint->before_factorising) hint->before_factorising();
    const FactorOptions options = hint != nullptr ? hint->options : FactorOptions{};
    std::shared_ptr<Factorisation> f = factorise(m, options, permutation, hint);
    f->nonzeros = m.nonZeros();
    return f;
}

// The body of factor_solve. A factorisation whose caller has given up on it
// (`abandoned` set by the time it is done) is neither stored nor used.
FactorSolution solve_cached(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse,
                            const ColumnPermutation* permutation, const FactorHint* hint,
                            const std::atomic<bool>* abandoned) {
    require_square(matrix);
    FactorSolution out;
    try {
        SparseMatrix storage;
        const SparseMatrix& m = compressed(matrix, storage);
        PendingKey key = reuse ? pending_key(m) : PendingKey{};
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<Factorisation> f;
        {
            std::lock_guard guard(cache_lock());
            if (given_up(abandoned)) return out;
            if (reuse && !key.later.valid()) f = cached_factor(key.key);
        }
        out.hit = f != nullptr;
        if (!f) {
            f = fresh_factorisation(m, permutation, hint);
            const std::string stored_key = key.get();
            if (given_up(abandoned)) return out;
            if (reuse) {
                std::lock_guard guard(cache_lock());
                store_factor(stored_key, f);
            }
        }
        {
            std::lock_guard guard(f->solving);
            out.cholesky = f->cholesky != nullptr;
            // The substitutions share out among the threads this call asks for.
            const FactorThreads threads(hint != nullptr ? hint->options.threads : FactorOptions{}.threads);
            Stopwatch clock;
            out.answer = solve_with(*f, m, rhs);
            if (out.cholesky) f->cholesky->timings.solve = clock.lap();
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (out.cholesky && !out.hit) {
            FactorTimings timings = f->cholesky->timings;
            timings.whole = out.seconds;
            publish_factor_timings(timings);
        }
    } catch (const std::bad_alloc&) {
        out_of_memory(matrix.rows());
    }
    return out;
}

// One factor_solve on a thread of its own, sharing ownership of what it reads.
struct FactorJob {
    std::shared_ptr<const SparseMatrix> matrix;
    std::shared_ptr<const Eigen::MatrixXd> rhs;
    bool reuse = true;
    std::optional<FactorHint> hint;
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    FactorSolution solution;
    std::exception_ptr error;

    void run() {
        FactorSolution result;
        std::exception_ptr failure;
        try {
            result = solve_cached(*matrix, *rhs, reuse, nullptr, hint ? &*hint : nullptr, &abandoned);
        } catch (...) {
            failure = std::current_exception();
        }
        // An abandoned job frees the system here, on its own thread.
        matrix.reset();
        rhs.reset();
        std::lock_guard guard(mutex);
        solution = std::move(result);
        error = failure;
        done = true;
        done_signal.notify_all();
    }
    bool finished() {
        std::lock_guard guard(mutex);
        return done;
    }
};

// Threads of factorisations their callers gave up on, joined once they end
// and at the latest when the process ends.
class AbandonedJobs {
public:
    ~AbandonedJobs() { join_all(); }
    void add(std::thread thread, std::shared_ptr<FactorJob> job) {
        std::lock_guard guard(mutex_);
        reap();
        list_.emplace_back(std::move(thread), std::move(job));
    }
    void join_all() {
        std::vector<std::pair<std::thread, std::shared_ptr<FactorJob>>> list;
        {
            std::lock_guard guard(mutex_);
            list.swap(list_);
        }
        for (auto& entry : list)
            if (entry.first.joinable()) entry.first.join();
    }
    void reap() {
        for (auto it = list_.begin(); it != list_.end();) {
            if (it->second->finished()) {
                it->first.join();
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<FactorJob>>> list_;
};

AbandonedJobs& abandoned_jobs() {
    // What a left-behind factorisation uses is made first, so that it is
    // destroyed only after the jobs have been joined.
    cache_lock();
    ordering_lock();
    factors();
    static AbandonedJobs jobs;
    return jobs;
}

}  // namespace

}  // namespace ostrilo::cache_detail

namespace ostrilo {

FactorSolution factor_solve(const SparseMatrix& matrix, const Eigen::MatrixXd& rhs, bool reuse,
                            const ColumnPermutation* permutation, const FactorHint* hint) {
    return solve_cached(matrix, rhs, reuse, permutation, hint, nullptr);
}

FactorSolution cancellable_factor_solve(std::shared_ptr<const SparseMatrix> matrix,
                                        std::shared_ptr<const Eigen::MatrixXd> rhs, bool reuse,
                                        const FactorHint* hint, const Cancel& cancel) {
    if (!cancel.present()) return factor_solve(*matrix, *rhs, reuse, nullptr, hint);
    check_cancel(cancel);
    auto job = std::make_shared<FactorJob>();
    job->matrix = std::move(matrix);
    job->rhs = std::move(rhs);
    job->reuse = reuse;
    if (hint != nullptr) job->hint = *hint;
    AbandonedJobs& left = abandoned_jobs();
    std::thread thread;
    try {
        const InterruptsHeld held;  // a job given up on outlives its caller
        thread = std::thread([job] { job->run(); });
    } catch (const std::system_error&) {
        // No thread to spare: factorise here, uncancellable as before.
        return factor_solve(*job->matrix, *job->rhs, reuse, nullptr, hint);
    }
    constexpr auto POLL = std::chrono::milliseconds(10);
    for (;;) {
        {
            std::unique_lock lock(job->mutex);
            if (job->done_signal.wait_for(lock, POLL, [&] { return job->done; })) break;
        }
        if (cancel.requested()) {
            job->abandoned.store(true, std::memory_order_release);
            left.add(std::move(thread), job);
            throw AnalysisCancelled();
        }
    }
    thread.join();
    if (job->error) std::rethrow_exception(job->error);
    return std::move(job->solution);
}

void join_abandoned_factorisations() {
    abandoned_jobs().join_all();
}

}  // namespace ostrilo
