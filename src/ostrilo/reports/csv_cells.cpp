// The rows of the cells table, laid out in blocks on several threads and
// written in order.
#include "ostrilo/reports/csv_cells.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "ostrilo/reports/lookups.hpp"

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

}  // namespace

void write_cell_rows(CsvFile& out, const BoardData& board, const SimulationConfig& config, const Results& results,
                     const Network& net) {
    constexpr std::size_t kRows = 4096;
    // More than a row of real boards takes; a longer one only grows the text.
    constexpr std::size_t kRowBytes = 448;
    const std::size_t n = net.cells.size();
    const RealArray drops = voltage_drops(results, rise_net_of(&config));
    const std::size_t blocks = (n + kRows - 1) / kRows;
    const std::size_t workers =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, blocks});
    auto write_alone = [&] {
        const LayerIndex layers(board);
        for (std::size_t b = 0; b < blocks; ++b) {
            format_cell_rows(out, b * kRows, std::min(n, (b + 1) * kRows), layers, config, results, net, drops);
            out.drain();
        }
    };
    if (workers <= 1) {
        write_alone();
        return;
    }

    const std::size_t window = 2 * workers;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> slots(window);
    std::vector<std::size_t> ready(window, kNone);  // which block each slot holds
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;
    bool stop = false;
    std::exception_ptr failure;
    std::atomic<std::size_t> next{0};

    auto work = [&] {
        try {
            const LayerIndex layers(board);
            CsvBuffer buffer;
            for (;;) {
                const std::size_t b = next.fetch_add(1);
                if (b >= blocks) return;
                {
                    // The slot is free once the block `window` places back is written.
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || b < written + window; });
                    if (stop) return;
                }
                // Room for the whole block up front: grown from nothing, every
                // worker's first blocks went mostly to copying and reallocating.
                buffer.bytes().clear();
                buffer.bytes().reserve(kRows * kRowBytes);
                format_cell_rows(buffer, b * kRows, std::min(n, (b + 1) * kRows), layers, config, results, net, drops);
                {
                    std::lock_guard lock(mutex);
                    slots[b % window].swap(buffer.bytes());
                    ready[b % window] = b;
                }
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (auto& t : pool) t.join();
    };
    // Under an address-space limit a thread may not be had: the table is
    // written with the threads that started, or on this thread alone, so a
    // refused thread never reads as a failure of its own.
    for (std::size_t k = 0; k < workers; ++k) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) {
        write_alone();
        return;
    }
    try {
        std::string block;
        for (std::size_t b = 0; b < blocks; ++b) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || ready[b % window] == b; });
                if (ready[b % window] != b) break;  // a worker failed
                block.swap(slots[b % window]);
                ready[b % window] = kNone;
            }
            out.append(block);
            {
                std::lock_guard lock(mutex);
                ++written;
            }
            changed.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace reports
}  // namespace ostrilo
