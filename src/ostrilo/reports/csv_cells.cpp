// The rows of the cells table, laid out in blocks on several threads and
// written in order.
#include "ostrilo/reports/csv_cells.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <functional>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "ostrilo/reports/lookups.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo {
namespace reports {
namespace {

// The last real formatted for a column whose value seldom changes from row
// to row (a layer's depth, a copper thickness).
class RealMemo {
public:
    const std::string& operator()(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        if (!has_ || bits != bits_) {
            text_ = real_repr(v);
            bits_ = bits;
            has_ = true;
        }
        return text_;
    }

private:
    bool has_ = false;
    std::uint64_t bits_ = 0;
    std::string text_;
};

// The rows of the cells table from `first` up to `last`.
void format_cell_rows(CsvBuffer& out, std::size_t first, std::size_t last, const LayerIndex& layers,
                      const SimulationConfig& config, const Results& results, const Network& net,
                      const RealArray& drops) {
    RealMemo depth, thickness;
    for (std::size_t i = first; i < last; ++i) {
        const Cell& cell = net.cells[i];
        const auto at = static_cast<Eigen::Index>(i);
        const double v = results.voltage[at];
        const auto z = layers.z(cell.layer);
        out.integer(static_cast<std::int64_t>(i));
        out.separator();
        out.data_text(cell.net.empty() ? config.power_net : cell.net);
        out.separator();
        out.integer(cell.layer);
        out.separator();
        out.data_text(layers.name_ref(cell.layer));
        out.separator();
        out.real(cell.x);
        out.separator();
        out.real(cell.y);
        out.separator();
        if (z && std::isfinite(*z)) out.raw(depth(*z));
        out.separator();
        out.raw(thickness(cell.thickness));
        out.separator();
        out.number(v);
        out.separator();
        out.number(drops[at]);
        out.separator();
        out.number(results.cell_current[at]);
        out.separator();
        out.number(results.cell_density[at]);
        out.separator();
        out.number(results.cell_density[at], 1e-06);
        out.separator();
        out.number(results.cell_loss[at]);
        out.separator();
        out.number(results.jx[at]);
        out.separator();
        out.number(results.jy[at]);
        out.separator();
        out.data_text(std::isfinite(v) ? "solved" : "unsolved");
        out.separator();
        out.joined_text(cell.item_ids, '|');
        out.end_row();
    }
}

constexpr std::size_t kRows = 4096;
// More than a row of real boards takes; a longer one only grows the text.
constexpr std::size_t kRowBytes = 448;

// What every block of the table is laid out from.
struct CellTable {
    const BoardData& board;
    const SimulationConfig& config;
    const Results& results;
    const Network& net;
    const RealArray& drops;
    std::size_t n;
    std::size_t blocks;

    void format_block(CsvBuffer& out, std::size_t b, const LayerIndex& layers) const {
        format_cell_rows(out, b * kRows, std::min(n, (b + 1) * kRows), layers, config, results, net, drops);
    }
};

void write_alone(CsvFile& out, const CellTable& table) {
    const LayerIndex layers(table.board);
    for (std::size_t b = 0; b < table.blocks; ++b) {
        table.format_block(out, b, layers);
        out.drain();
    }
}

// The blocks the workers have laid out, handed to the writer strictly in
// order through a window of slots.
class BlockWindow {
public:
    explicit BlockWindow(std::size_t window) : window_(window), slots_(window), ready_(window, kNone) {}

    // Waits until block `b` has a free slot; false once the writing stopped.
    bool wait_for_room(std::size_t b) {
        // The slot is free once the block `window` places back is written.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || b < written_ + window_; });
        return !stop_;
    }

    void put(std::size_t b, std::string& bytes) {
        {
            std::lock_guard lock(mutex_);
            slots_[b % window_].swap(bytes);
            ready_[b % window_] = b;
        }
        changed_.notify_all();
    }

    // Waits for block `b` and takes it; false when a worker failed instead.
    bool take(std::size_t b, std::string& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || ready_[b % window_] == b; });
        if (ready_[b % window_] != b) return false;
        block.swap(slots_[b % window_]);
        ready_[b % window_] = kNone;
        return true;
    }

    void mark_written() {
        {
            std::lock_guard lock(mutex_);
            ++written_;
        }
        changed_.notify_all();
    }

    void fail(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = failure;
        stop_ = true;
        changed_.notify_all();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }

    std::exception_ptr failure() const { return failure_; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    const std::size_t window_;
    std::vector<std::string> slots_;
    std::vector<std::size_t> ready_;  // which block each slot holds
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t written_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
};

// One worker: lays out the next block nobody has taken until none is left.
void lay_out_blocks(const CellTable& table, BlockWindow& window, std::atomic<std::size_t>& next) {
    try {
        const LayerIndex layers(table.board);
        CsvBuffer buffer;
        for (;;) {
            const std::size_t b = next.fetch_add(1);
            if (b >= table.blocks) return;
            if (!window.wait_for_room(b)) return;
            // Room for the whole block up front: grown from nothing, every
            // worker's first blocks went mostly to copying and reallocating.
            buffer.bytes().clear();
            buffer.bytes().reserve(kRows * kRowBytes);
            table.format_block(buffer, b, layers);
            window.put(b, buffer.bytes());
        }
    } catch (...) {
        window.fail(std::current_exception());
    }
}

void write_in_order(CsvFile& out, const CellTable& table, BlockWindow& window) {
    std::string block;
    for (std::size_t b = 0; b < table.blocks; ++b) {
        if (!window.take(b, block)) break;  // a worker failed
        out.append(block);
        window.mark_written();
    }
}

}  // namespace

void write_cell_rows(CsvFile& out, const BoardData& board, const SimulationConfig& config, const Results& results,
                     const Network& net) {
    const std::size_t n = net.cells.size();
    const RealArray drops = voltage_drops(results, rise_net_of(&config));
    const CellTable table{board, config, results, net, drops, n, (n + kRows - 1) / kRows};
    const std::size_t workers =
        std::min<std::size_t>(thread_count(0), table.blocks);
    if (workers <= 1) {
        write_alone(out, table);
        return;
    }

    BlockWindow window(2 * workers);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    auto finish = [&] {
        window.stop();
        for (auto& t : pool) t.join();
    };
    // Under an address-space limit a thread may not be had: the table is
    // written with the threads that started, or on this thread alone, so a
    // refused thread never reads as a failure of its own.
    for (std::size_t k = 0; k < workers; ++k) {
        try {
            pool.emplace_back(lay_out_blocks, std::cref(table), std::ref(window), std::ref(next));
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) {
        write_alone(out, table);
        return;
    }
    try {
        write_in_order(out, table, window);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (window.failure()) std::rethrow_exception(window.failure());
}

}  // namespace reports
}  // namespace ostrilo
