/*
 * Turns a solved board into six CSV tables, put in place together, and into one HTML page with its
 * styles and images embedded. Both exports first run validate_results, because the row builders
 * use one position to index several result arrays. Rows are made of variant cell values: the CSV
 * side leaves missing numbers blank and guards text that looks like a formula, while the HTML side
 * prints a fixed text for them and escapes what it shows. The summary, the cell hotspots and the
 * barrel ranking feed both. The cells table, which can be very large, is formatted on several
 * threads and written in order.
 */
#include "ostrilo/reports.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ostrilo/errors.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace reports {
namespace {

// Marks a number that is missing or unsolved. Test for it with std::isfinite or std::isnan, since
// NaN compares unequal even to itself.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// --- small text helpers ----------------------------------------------------------

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// An operating-system failure on `path`, in the form "[Errno 2] No such file
// or directory: 'run.csv'".
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
    throw OSError(os_error_text(err, path.string()));
}


// Decodes one UTF-8 code point at `i`; a malformed byte counts as itself.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow: 0xC3 gives 1, 0xE2 gives 2 and 0xF0 gives 3. A
    // lone continuation byte such as 0x80 fits no pattern and gives -1.
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // ASCII and malformed lead bytes leave here, and so does a sequence cut off by the end of the
    // text, which keeps the reads below inside `s`. With `i` on the last byte and one more
    // expected, i + 1 equals the size and the byte is returned by itself.
    if (extra <= 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return b;
    }
    // The mask 0x3F >> extra strips the marker bits from the lead byte. For the euro sign, E2 82
    // AC, extra is 2 and the mask 0x0F leaves 2; then 2 << 6 | 0x02 is 0x82, and 0x82 << 6 | 0x2C
    // is 0x20AC.
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            // Steps over the lead byte alone, so that the bytes after it are decoded in their own
            // right by the next calls.
            ++i;
            return b;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return c;
}

// The formula guard's test: the first character that is not white space is
// one a spreadsheet would read as the start of a formula.
bool needs_guard(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Keeps where the character starts, because decoding moves `i` past it.
        const std::size_t at = i;
        if (!is_unicode_space(decode_utf8(s, i))) {
            const char first = s[at];
            // The four signs are ASCII and no multi-byte character starts with one of their bytes,
            // so looking at one byte is enough. Text of a blank and -3 is guarded, a=3 is not.
            return first == '=' || first == '+' || first == '-' || first == '@';
        }
    }
    // Empty text and text of white space alone need no guard.
    return false;
}

// --- CSV output ----------------------------------------------------------------------

// CSV records laid out in memory: fields are appended to one text.
class CsvBuffer {
public:
    // Open to the cell-row workers, which clear, reserve and swap the text between blocks.
    std::string& bytes() { return buffer_; }

    // Headers go through text() without the formula guard, so they appear as listed, quoted where
    // a comma or quote requires it.
    void header(const std::vector<std::string>& headers) {
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (i) buffer_ += ',';
            text(headers[i]);
        }
        end_row();
    }

    void record(const Row& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) buffer_ += ',';
            value(row[i]);
        }
        end_row();
    }

    // Field writers for streamed tables, which skip the cell-value detour.
    void separator() { buffer_ += ','; }
    // Takes a number that is already formatted. It is appended without quoting or guard, so a
    // comma in it would shift the columns after it.
    void raw(const std::string& formatted) { buffer_ += formatted; }
    // Unlike number(), this does not test whether the value is finite.
    void real(double v) { append_real_repr(buffer_, v); }
    // A numeric CSV cell: the product when the value is finite, else empty.
    void number(double v, double scale = 1.0) {
        // A blank field stands for a missing value. The test looks at `v` before scaling; 2500000
        // with scale 1e-06 becomes 2.5.
        if (std::isfinite(v)) append_real_repr(buffer_, v * scale);
    }
    void integer(std::int64_t v) {
        fmt::format_int digits(v);
        buffer_.append(digits.data(), digits.size());
    }
    // Text cells from a Row and from the streamed cells table both come through here, so the
    // formula guard is applied in the same way to both.
    void data_text(std::string_view s) { text(s, needs_guard(s)); }
    void joined_text(const std::vector<std::string>& parts, char sep) {
        // Most cells come from one copper item: no joined copy for those.
        if (parts.size() == 1) {
            data_text(parts[0]);
            return;
        }
        // The scratch text keeps its capacity from row to row, so later joins seldom allocate. The
        // parts are joined first because quoting and guard apply to the field as a whole. An empty
        // list gives a blank field.
        std::string& j = scratch_;
        j.clear();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) j += sep;
            j += parts[i];
        }
        data_text(j);
    }
    void end_row() { buffer_ += "\r\n"; }

protected:
    // One field, enclosed in double quotes only when it holds a comma, a
    // double quote, CR or LF; `guard` puts the formula guard's apostrophe
    // inside the field.
    void text(std::string_view t, bool guard = false) {
        // Quoting is settled before the first byte is written, since the opening quote has to
        // precede the guard's apostrophe. The text =A,"B" comes out as "'=A,""B""", with the inner
        // quotes doubled.
        const bool quote = t.find_first_of(",\"\r\n") != std::string_view::npos;
        if (quote) buffer_ += '"';
        if (guard) buffer_ += '\'';
        if (!quote) {
            buffer_ += t;
            return;
        }
        for (char c : t) {
            if (c == '"') buffer_ += '"';
            buffer_ += c;
        }
        buffer_ += '"';
    }

    // The cases follow the order of the variant's alternatives: empty, double, integer, bool,
    // text. An empty value leaves the field blank. A double is written even when it is not finite;
    // csv_number is what turns such a value into a blank beforehand.
    void value(const CellValue& v) {
        switch (v.index()) {
            case 0: break;
            case 1: append_real_repr(buffer_, std::get<double>(v)); break;
            case 2: integer(std::get<std::int64_t>(v)); break;
            case 3: buffer_ += std::get<bool>(v) ? "True" : "False"; break;
            default: data_text(std::get<std::string>(v));
        }
    }

    std::string buffer_;
    std::string scratch_;
};

// A CSV table written through a buffer that goes to its temporary file in
// large blocks, so a table of a million rows costs one write per megabyte.
class CsvFile : public CsvBuffer {
public:
    // The text begins with the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding, so it must come before the header. The 4096 bytes beyond a block leave room for
    // the row that crosses the limit, because drain() runs after a row is added.
    explicit CsvFile(outfile::Temporary& file) : file_(file) {
        buffer_.reserve(kBlock + 4096);
        buffer_ += "\xEF\xBB\xBF";
    }
    // A copy would carry its own buffer to the same file, and buffered rows would be written
    // twice.
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    // Writes the buffer out once it has grown past a block.
    void drain() {
        // To be called between records. Without it the whole table would gather in memory until
        // close().
        if (buffer_.size() >= kBlock) flush();
    }

    // Records laid out elsewhere, appended after everything so far.
    void append(const std::string& records) {
        // Flushing first keeps the order: the byte order mark, the header and earlier records have
        // to reach the file before these.
        flush();
        file_.write(records);
    }

    // Writes out what the buffer still holds and closes the file. Giving the file its final name
    // is left to the caller's commit.
    void close() {
        flush();
        file_.close();
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;

    void flush() {
        file_.write(buffer_);
        // Clearing follows the write and leaves the capacity for the next block.
        buffer_.clear();
    }

    // Held by reference, so the temporary file must outlive this object.
    outfile::Temporary& file_;
};

// `next` fills the one reused row and returns false at the end, so the table need not exist in
// memory. close() has to come before commit(), because it flushes the last rows. If `next` throws,
// commit() is not reached.
void write_table(const std::filesystem::path& path, const std::vector<std::string>& headers, const RowSource& next) {
    outfile::Temporary file(path);
    CsvFile out(file);
    out.header(headers);
    Row row;
    while (next(row)) {
        out.record(row);
        out.drain();
    }
    out.close();
    file.commit();
}

// The closure keeps a reference to `rows` and a position of its own: the rows must outlive it, and
// it can be run through once. The last row is followed by false on each further call.
RowSource rows_of(const Rows& rows) {
    return [&rows, i = std::size_t{0}](Row& row) mutable {
        if (i >= rows.size()) return false;
        row = rows[i++];
        return true;
    };
}

// --- look-ups ---------------------------------------------------------------------------

// The board's layers by id, built once per export (the later of two layers
// with one id wins).
class LayerIndex {
public:
    // Stores pointers into board.layers, so the board must outlive the index and its layer list
    // must not change meanwhile.
    explicit LayerIndex(const BoardData& board) {
        for (const auto& layer : board.layers) layers_[layer.id] = &layer;
    }
    // The layer's name, or "Layer " and the id for a layer the board does not
    // list; the reference stays valid while the index lives.
    const std::string& name_ref(int id) const {
        auto it = layers_.find(id);
        if (it != layers_.end()) return it->second->name;
        // The made-up name is stored so that a reference to it can be returned; unordered_map
        // keeps such references valid when it grows. Since this changes the map in a const method,
        // two threads must not share one index.
        auto f = fallback_.find(id);
        if (f == fallback_.end()) f = fallback_.emplace(id, "Layer " + std::to_string(id)).first;
        return f->second;
    }
    std::string name(int id) const { return name_ref(id); }
    // Empty both for a layer the board does not list and for a listed layer without a depth.
    std::optional<double> z(int id) const {
        auto it = layers_.find(id);
        return it != layers_.end() ? it->second->z : std::nullopt;
    }

private:
    std::unordered_map<int, const Layer*> layers_;
    mutable std::unordered_map<int, std::string> fallback_;
};

// The last real formatted for a column whose value seldom changes from row
// to row (a layer's depth, a copper thickness).
class RealMemo {
public:
    const std::string& operator()(double v) {
        // Bits are compared instead of values: a NaN then matches itself, and 0.0 and -0.0, which
        // compare equal, are not taken for each other.
        const auto bits = std::bit_cast<std::uint64_t>(v);
        // `has_` is needed for the first call. The initial bits of 0 are also the pattern of 0.0,
        // so without it a first value of 0.0 would get the empty text.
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
    // One memo for each column, since two columns taking turns in one memo would push out each
    // other's value. Being local to the call, they are not shared between threads.
    RealMemo depth, thickness;
    for (std::size_t i = first; i < last; ++i) {
        const Cell& cell = net.cells[i];
        const auto at = static_cast<Eigen::Index>(i);
        const double v = results.voltage[at];
        const auto z = layers.z(cell.layer);
        // The fields follow CELL_HEADERS by position, 18 in all, with a separator between
        // neighbours even where a field is blank.
        out.integer(static_cast<std::int64_t>(i));
        out.separator();
        // A cell without a net name counts as part of the power net, as it also does in the via
        // and net tables.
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
        // Without a depth the field is blank, but the separators on both sides are still written,
        // so the columns stay aligned.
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
        // The same density per square millimetre: 1 m² is 1000000 mm², so 35000000 A/m² is 35
        // A/mm².
        out.number(results.cell_density[at], 1e-06);
        out.separator();
        out.number(results.cell_loss[at]);
        out.separator();
        out.number(results.jx[at]);
        out.separator();
        out.number(results.jy[at]);
        out.separator();
        // A finite voltage is what marks a cell as solved; the solved count in the net table uses
        // the same test.
        out.data_text(std::isfinite(v) ? "solved" : "unsolved");
        out.separator();
        out.joined_text(cell.item_ids, '|');
        out.end_row();
    }
}

// Writes the cells table body. The mesh can hold a million cells and
// formatting the reals is most of the work, so blocks of rows are laid out on
// several threads and written strictly in order; at most a few blocks per
// thread are held at any time, never the table.
void write_cell_rows(CsvFile& out, const BoardData& board, const SimulationConfig& config, const Results& results,
                     const Network& net) {
    constexpr std::size_t kRows = 4096;
    // More than a row of real boards takes; a longer one only grows the text.
    constexpr std::size_t kRowBytes = 448;
    const std::size_t n = net.cells.size();
    // Worked out once before the threads start, then read by them without locking because nothing
    // changes it.
    const RealArray drops = voltage_drops(results, rise_net_of(&config));
    // Rounds up so that a partial last block counts. 10000 cells give (10000 + 4095) / 4096 = 3
    // blocks, the last with 1808 rows; no cells give 0 blocks.
    const std::size_t blocks = (n + kRows - 1) / kRows;
    // hardware_concurrency() may return 0, hence the lower bound of 1. The cap by `blocks` keeps a
    // small table from starting idle threads, and sends a table of one block or none down the
    // single-threaded path.
    const std::size_t workers =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, blocks});
    // Runs the same formatter over the same blocks as the threads do, so the rows come out the
    // same. It also serves when no thread can be started.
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

    // Two slots for each worker: 8 workers give 16 slots, so at most 16 blocks, or 65536 rows, are
    // being laid out or waiting to be written. The spare slots let workers go on while the writer
    // is busy with the file.
    const std::size_t window = 2 * workers;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> slots(window);
    // kNone equals no real block number. Starting from 0 instead would make slot 0 look as if
    // block 0 were ready before it was laid out.
    std::vector<std::size_t> ready(window, kNone);  // which block each slot holds
    // While the workers run, this guards `slots`, `ready`, `written`, `stop` and `failure`. `next`
    // is atomic because block numbers are taken outside the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;
    bool stop = false;
    std::exception_ptr failure;
    std::atomic<std::size_t> next{0};

    auto work = [&] {
        try {
            // Each worker builds its own index, since name_ref() may add a fallback name and the
            // map has no lock.
            const LayerIndex layers(board);
            CsvBuffer buffer;
            for (;;) {
                // Hands out block numbers in ascending order without repeats; a number past the
                // end sends the worker home.
                const std::size_t b = next.fetch_add(1);
                if (b >= blocks) return;
                {
                    // The slot is free once the block `window` places back is written.
                    std::unique_lock lock(mutex);
                    // With 16 slots, block 16 shares slot 0 with block 0 and waits until `written`
                    // is 1. The block the writer needs next always lies inside the window, so its
                    // worker is not held here and the two sides cannot wait for each other.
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
                    // Swapping hands the text over without a copy and keeps the lock short. The
                    // worker gets back the slot's old string, which it clears on the next round.
                    slots[b % window].swap(buffer.bytes());
                    // Set under the same lock as the text, so a writer that sees the number also
                    // finds the finished block.
                    ready[b % window] = b;
                }
                // Wakes all, because workers and writer wait on one condition variable with
                // different conditions; a single wake-up could go to a thread that cannot proceed
                // yet.
                changed.notify_all();
            }
        } catch (...) {
            // An exception that left the thread's function would end the program. The first one is
            // kept for the calling thread to rethrow and later ones are dropped, while `stop`
            // releases whoever is still waiting.
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    // Ends the run after success and failure alike. `stop` is set under the mutex, because a
    // worker between testing its condition and falling asleep would otherwise miss the wake-up.
    // The joins are needed since the workers use this function's locals, and destroying a thread
    // that was not joined ends the program.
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
    // With no worker started, no block number has been taken, so the body can be written from its
    // first row.
    if (pool.empty()) {
        write_alone();
        return;
    }
    try {
        std::string block;
        for (std::size_t b = 0; b < blocks; ++b) {
            {
                std::unique_lock lock(mutex);
                // Waits for block `b` itself rather than for whichever is finished first, which
                // keeps the rows in cell order. Blocks already laid out when a worker fails are
                // still written; the loop ends at the first one missing.
                changed.wait(lock, [&] { return stop || ready[b % window] == b; });
                if (ready[b % window] != b) break;  // a worker failed
                // The text written last goes into the slot in exchange, so the allocated strings
                // circulate between the writer and the workers.
                block.swap(slots[b % window]);
                ready[b % window] = kNone;
            }
            // Written outside the lock, so the workers can fill other slots during the file
            // access.
            out.append(block);
            {
                std::lock_guard lock(mutex);
                // This count is what frees the slot: once block b is written, block b + window may
                // be laid out.
                ++written;
            }
            changed.notify_all();
        }
    } catch (...) {
        // The workers still refer to locals of this function, so they are joined before the
        // exception leaves it.
        finish();
        throw;
    }
    finish();
    // Read without the lock, which is allowed because finish() has joined the workers.
    if (failure) std::rethrow_exception(failure);
}

CellValue opt_value(const std::optional<double>& v) { return v ? CellValue(*v) : CellValue(); }

// Returns a reference into `record`, good as long as that entry exists. A record that is not an
// object is reported like one that lacks the key.
const Json& required(const Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) throw LookupError("Missing entry " + repr(key) + ".");
    return record.at(key);
}

// Returns a copy, or null for an absent key, which fmt() then shows as unavailable.
Json optional_entry(const Json& record, const char* key) {
    if (record.is_object() && record.contains(key)) return record.at(key);
    return Json();
}

// Text that spells a number counts as well, by way of number_of; a value without a numeric reading
// becomes NaN.
double as_double(const CellValue& v) {
    auto n = number_of(v);
    return n ? *n : NaN;
}

double as_double(const Json& v) { return as_double(cell_from_json(v)); }

// Integers are read directly, because a double cannot tell neighbouring integers apart above 2^53.
// A real such as 2.0 is cut to 2.
std::int64_t as_index(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return static_cast<std::int64_t>(as_double(v));
}

// Keeps the first appearance of each text, in the order of the lists: a, b followed by b, c gives
// a, b, c.
std::vector<std::string> dedupe(std::initializer_list<const std::vector<std::string>*> lists) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto* list : lists)
        for (const auto& w : *list)
            if (seen.insert(w).second) out.push_back(w);
    return out;
}

// An empty result list stands for the requested currents. validate_results has made sure that a
// list with entries has one for each load, so `k` is in range in both cases.
double load_current(const SimulationConfig& config, const Results& results, std::size_t k) {
    return results.load_currents.empty() ? config.loads[k].current : results.load_currents[k];
}

// The specified load current: the solved load currents when there are any,
// otherwise the requested ones (the integer 0 when there are no loads).
CellValue total_load_current(const SimulationConfig& config, const Results& results) {
    if (!results.load_currents.empty()) {
        double s = 0.0;
        for (double c : results.load_currents) s += c;
        return s;
    }
    if (config.loads.empty()) return std::int64_t{0};
    double s = 0.0;
    for (const auto& load : config.loads) s += load.current;
    return s;
}

// --- file names ---------------------------------------------------------------------------

// The suffix of a file name: from its last dot, when that dot is neither the
// first nor the last character.
std::string suffix_of(const std::string& name) {
    // board.v2.csv gives .csv, while .profile and a name ending in a dot give an empty suffix, so
    // stem_of returns those names whole.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

std::string stem_of(const std::string& name) { return name.substr(0, name.size() - suffix_of(name).size()); }

// Changes ASCII letters alone, whatever the locale, so the bytes of other UTF-8 characters pass
// through unchanged.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string board_file_name(const BoardData& board) {
    return std::filesystem::path(board.filename).filename().string();
}

// These column lists are tied to the rows by position alone. Adding or moving a column means
// changing the code that lays out the matching row as well.
const std::vector<std::string> CELL_HEADERS = {
    "cell", "net", "layer_id", "layer", "x_m", "y_m", "z_m", "copper_thickness_m", "voltage_V", "voltage_drop_V",
    "cell_throughput_current_A", "current_density_A_per_m2", "current_density_A_per_mm2", "power_loss_W",
    "jx_A_per_m2", "jy_A_per_m2", "status", "copper_item_ids"};
const std::vector<std::string> VIA_HEADERS = {
    "branch", "item_id", "kind", "net", "x_m", "y_m", "from_layer_id", "to_layer_id", "from_layer", "to_layer",
    "from_z_m", "to_z_m", "barrel_length_m", "barrel_area_m2", "resistance_ohm", "signed_current_A",
    "current_density_A_per_m2", "signed_voltage_drop_V", "power_loss_W", "status"};
const std::vector<std::string> PIN_HEADERS = {
    "contact_id", "label", "kind", "net", "x_m", "y_m", "layer_ids", "layers", "voltage_V",
    "terminal_current_injected_A", "role", "status"};
const std::vector<std::string> HOTSPOT_HEADERS = {
    "quantity", "rank", "entity_kind", "cell", "branch", "layer_id", "layer", "x_m", "y_m", "z_m", "value", "unit",
    "copper_item_ids"};
const std::vector<std::string> SUMMARY_HEADERS = {"metric", "value", "unit"};
const std::vector<std::string> NET_HEADERS = {
    "net", "role", "model", "solved_cells", "unsolved_cells", "specified_load_current_A", "copper_loss_W"};

double resistivity_of(const SimulationConfig& config) {
    return config.rho20 * (1.0 + config.alpha * (config.temperature - 20.0));
}

// The barrels ranked by current magnitude, largest first, ties by branch
// order; at most ten.
std::vector<std::int64_t> ranked_vias(const Results& results) {
    // Barrels without a finite current are dropped before sorting, because NaN compares false both
    // ways and would break the order std::stable_sort requires.
    std::vector<std::int64_t> candidates;
    for (auto b : via_indices(results))
        if (std::isfinite(results.branch_current[b])) candidates.push_back(b);
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::int64_t a, std::int64_t b) {
        // The sign gives just the direction of flow, so -3 A ranks above 2 A.
        return std::abs(results.branch_current[a]) > std::abs(results.branch_current[b]);
    });
    // Tested first, because resize(10) on a shorter list would lengthen it with entries for branch
    // 0.
    if (candidates.size() > 10) candidates.resize(10);
    return candidates;
}

}  // namespace

// --- values ------------------------------------------------------------------------------

CellValue cell_from_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return {};
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        // Values above 9223372036854775807 do not fit the variant's signed integer and become the
        // nearest double; smaller ones stay exact.
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<double>(u);
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::array:
            // A list of one counts as its element, also when nested: [[3]] gives 3. Empty and
            // longer lists have no single value and give an empty cell, as objects do.
            if (value.size() == 1) return cell_from_json(value[0]);
            return {};
        default: return {};
    }
}

// The case numbers are positions in the CellValue variant, as in cell_text and CsvBuffer::value,
// so reordering its alternatives means changing these switches too. Text yields a number if
// parse_real can read it, and an empty value yields none.
std::optional<double> number_of(const CellValue& value) {
    switch (value.index()) {
        case 1: return std::get<double>(value);
        case 2: return static_cast<double>(std::get<std::int64_t>(value));
        case 3: return std::get<bool>(value) ? 1.0 : 0.0;
        case 4: return parse_real(std::get<std::string>(value));
        default: return std::nullopt;
    }
}

// False for an empty value, for text that is not a number, and for infinities and NaN alike; the
// formatters treat these as one case.
bool finite(const CellValue& value) {
    auto n = number_of(value);
    return n && std::isfinite(*n);
}

bool finite(const Json& value) { return finite(cell_from_json(value)); }

std::string fmt(const CellValue& value, std::string_view unit, double scale) {
    // Once this test is passed, number_of is known to hold a value, which the next line
    // dereferences without asking.
    if (!finite(value)) return UNAVAILABLE;
    // Scaling comes before rounding to seven digits: 0.0016 with unit mm and scale 1000 reads 1.6
    // mm.
    std::string out = fmt_g(*number_of(value) * scale, 7);
    if (!unit.empty()) {
        out += ' ';
        out += unit;
    }
    return out;
}

std::string fmt(const Json& value, std::string_view unit, double scale) {
    return fmt(cell_from_json(value), unit, scale);
}

// A missing number becomes empty text, which the CSV writer turns into a blank field. A finite one
// comes back as a double even when it went in as an integer or as text.
CellValue csv_number(const CellValue& value, double scale) {
    if (finite(value)) return *number_of(value) * scale;
    return std::string();
}

// Applying this to text that CsvBuffer guards later does no double work: the result starts with an
// apostrophe, which needs_guard does not match.
std::string safe_csv_text(std::string_view text) {
    if (needs_guard(text)) return "'" + std::string(text);
    return std::string(text);
}

// Numbers pass unchanged. A negative number is not text, so its minus sign brings no apostrophe.
CellValue safe_csv(const CellValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) return safe_csv_text(*s);
    return value;
}

// The text form used by table() and json_text(). An empty value reads None here, whereas the CSV
// writer leaves its field blank.
std::string cell_text(const CellValue& value) {
    switch (value.index()) {
        case 0: return "None";
        case 1: return real_repr(std::get<double>(value));
        case 2: return std::to_string(std::get<std::int64_t>(value));
        case 3: return std::get<bool>(value) ? "True" : "False";
        default: return std::get<std::string>(value);
    }
}

namespace {
// Strings are quoted inside a list or an object but stand bare at the top level, which is why the
// elements come through here. The two functions call each other down to the innermost value.
std::string json_text_nested(const Json& value) {
    if (value.is_string()) return repr(value.get<std::string>());
    return json_text(value);
}
}  // namespace

std::string json_text(const Json& value) {
    // Lists and objects have to be caught before cell_from_json, which would empty them or reduce
    // a list of one to its element.
    if (value.is_array()) {
        std::vector<std::string> parts;
        for (const auto& v : value) parts.push_back(json_text_nested(v));
        return "[" + join(parts, ", ") + "]";
    }
    if (value.is_object()) {
        std::vector<std::string> parts;
        for (const auto& [k, v] : value.items()) parts.push_back(repr(k) + ": " + json_text_nested(v));
        return "{" + join(parts, ", ") + "}";
    }
    return cell_text(cell_from_json(value));
}

namespace {

// Appends `text` with the five HTML-special characters as entities.
void append_html(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // With both kinds of quote replaced, the result can also stand inside an attribute, as
            // the image section's alt text does.
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
}

}  // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_html(out, text);
    return out;
}

std::string table(const std::vector<std::string>& headers, const Rows& rows) {
    // Every piece goes straight into the one text, sized for the common row.
    std::string out;
    // An estimate, not a limit. Two columns and ten rows reserve 128 + 64 + 1280 = 1472 bytes, and
    // a longer table still grows as needed.
    out.reserve(128 + 32 * headers.size() + 64 * headers.size() * rows.size());
    out += "<div class=\"table-scroll\"><table><thead><tr>";
    for (const auto& h : headers) {
        out += "<th scope=\"col\">";
        append_html(out, h);
        out += "</th>";
    }
    out += "</tr></thead><tbody>";
    for (const auto& row : rows) {
        out += "<tr>";
        for (const auto& v : row) {
            out += "<td>";
            // Headers and cells are escaped here, so callers hand over plain text; text escaped
            // beforehand would show its entities on the page.
            append_html(out, cell_text(v));
            out += "</td>";
        }
        out += "</tr>";
    }
    // Without rows one cell spans the whole width, so the page shows that the table is empty on
    // purpose.
    if (rows.empty()) {
        out += "<tr><td colspan=\"";
        out += std::to_string(headers.size());
        out += "\">No data.</td></tr>";
    }
    out += "</tbody></table></div>";
    return out;
}

double maximum(const RealArray& values) {
    // `best` starts as NaN, and !(value <= NaN) is true, so the first finite value is taken
    // whatever its sign. NaN, -5, -2 gives -2; without a finite value the result stays NaN.
    // Written as value > best, the test would never accept a value.
    double best = NaN;
    for (Eigen::Index i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i]) && !(values[i] <= best)) best = values[i];
    return best;
}

double minimum(const RealArray& values) {
    // As in maximum(), the negated comparison is what accepts the first finite value against the
    // NaN start.
    double best = NaN;
    for (Eigen::Index i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i]) && !(values[i] >= best)) best = values[i];
    return best;
}

// The map views the vector's own storage, and the array built from it lives for this call. An
// empty vector gives NaN.
double maximum(const std::vector<double>& values) {
    return maximum(RealArray(Eigen::Map<const RealArray>(values.data(), static_cast<Eigen::Index>(values.size()))));
}

double minimum(const std::vector<double>& values) {
    return minimum(RealArray(Eigen::Map<const RealArray>(values.data(), static_cast<Eigen::Index>(values.size()))));
}

void write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers, const RowSource& next) {
    write_table(path, headers, next);
}

void write_csv(const std::filesystem::path& path, const std::vector<std::string>& headers, const Rows& rows) {
    write_table(path, headers, rows_of(rows));
}

// --- result checks and look-ups ---------------------------------------------------------

void validate_results(const SimulationConfig& config, const Results& results) {
    // Without a network the expected counts are those of this empty one, so results that carry no
    // network pass only with empty arrays.
    const Network empty;
    const Network& net = results.network ? *results.network : empty;
    const auto count = static_cast<Eigen::Index>(net.cells.size());
    const auto branches = static_cast<Eigen::Index>(net.edges.rows());
    const std::pair<const char*, const RealArray*> cell_arrays[] = {
        {"voltage", &results.voltage},         {"cell_current", &results.cell_current},
        {"cell_density", &results.cell_density}, {"cell_loss", &results.cell_loss},
        {"jx", &results.jx},                   {"jy", &results.jy}};
    for (const auto& [name, array] : cell_arrays)
        if (array->size() != count)
            throw ValueError(fmt::format("Result {} does not match the mesh cell count.", name));
    const std::pair<const char*, const RealArray*> branch_arrays[] = {{"branch_current", &results.branch_current},
                                                                        {"branch_density", &results.branch_density},
                                                                        {"branch_loss", &results.branch_loss}};
    for (const auto& [name, array] : branch_arrays)
        if (array->size() != branches)
            throw ValueError(fmt::format("Result {} does not match the branch count.", name));
    const std::pair<const char*, Eigen::Index> network_sizes[] = {
        {"resistance", net.resistance.size()},
        {"area", net.area.size()},
        {"length", net.length.size()},
        {"kinds", static_cast<Eigen::Index>(net.kinds.size())},
        {"item_ids", static_cast<Eigen::Index>(net.item_ids.size())}};
    for (const auto& [name, size] : network_sizes)
        if (size != branches) throw ValueError(fmt::format("Network {} does not match the branch count.", name));
    // The terminal and pin tables look these lists up by the position of a source or load in the
    // configuration, so a shorter list would be read past its end.
    if (results.source_currents.size() != config.sources.size() ||
        results.load_voltages.size() != config.loads.size())
        throw ValueError("Source/load results do not match the supplied configuration.");
    // The tables index the load currents by load; an empty list stands for the
    // requested currents.
    if (!results.load_currents.empty() && results.load_currents.size() != config.loads.size())
        throw ValueError("Load current results do not match the supplied configuration.");
}

// Builds a whole index for one look-up. Code that looks up many layers keeps its own LayerIndex
// instead.
std::string layer_name(const BoardData& board, int layer_id) { return LayerIndex(board).name(layer_id); }

std::optional<double> layer_z(const BoardData& board, int layer_id) { return LayerIndex(board).z(layer_id); }

std::vector<std::int64_t> via_indices(const Results& results) {
    // Kinds are compared as exact text, case included, and a branch of a kind not listed here
    // stays out of the via table and the barrel ranking. A new kind of barrel has to be added
    // here. The set is built once, on the first call.
    static const std::set<std::string> barrel_kinds = {"via", "pth", "barrel", "via_barrel", "pad_barrel",
                                                       "pad barrel"};
    std::vector<std::int64_t> out;
    // Results without a network have no branches to look at and give an empty list.
    if (!results.network) return out;
    const auto& kinds = results.network->kinds;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (barrel_kinds.count(kinds[i])) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

double contact_voltage(const Results& results, const std::string& contact_id) {
    if (!results.network) return NaN;
    const auto& net = *results.network;
    const auto n = results.voltage.size();
    auto w = net.contact_weights.find(contact_id);
    // The weighted form is preferred. A contact without weights, or with an empty list of them,
    // falls back to its single node.
    if (w != net.contact_weights.end() && !w->second.empty()) {
        double sum = 0.0, weights = 0.0;
        for (const auto& [node, weight] : w->second) {
            // One node out of range makes the reading unknown as a whole; an average over the
            // remaining nodes would look valid but be wrong.
            if (node < 0 || node >= n) return NaN;
            sum += results.voltage[node] * weight;
            weights += weight;
        }
        // Dividing by the sum lets the weights have any scale: 5 V with weight 1 and 4.8 V with
        // weight 3 give (5 + 14.4) / 4 = 4.85 V. A node with a NaN voltage makes the sum NaN, so
        // the contact then reads as unsolved.
        return sum / weights;
    }
    auto c = net.contact_nodes.find(contact_id);
    if (c == net.contact_nodes.end()) return NaN;
    if (c->second >= 0 && c->second < n) return results.voltage[c->second];
    return NaN;
}

// --- run summary --------------------------------------------------------------------------

std::vector<SummaryRow> summary(const SimulationConfig& config, const Results& results) {
    const Json& stats = results.stats;
    // A statistic that is absent gives an empty value rather than an error, so a run with few
    // statistics still gets its full list of rows.
    auto statistic = [&](const char* key) -> CellValue {
        return stats.is_object() && stats.contains(key) ? cell_from_json(stats.at(key)) : CellValue();
    };
    auto has = [&](const char* key) { return stats.is_object() && stats.contains(key); };

    const CellValue current = total_load_current(config, results);
    // Every cell's drop from its own island's reference.
    const RealArray drop = voltage_drops(results, nullptr);

    CellValue copper_loss;
    // The recorded statistic is preferred. Otherwise the finite branch losses are added, and `any`
    // tells a true sum of zero from no data at all, which has to read as missing.
    if (has("copper_loss")) {
        copper_loss = statistic("copper_loss");
    } else {
        double sum = 0.0;
        bool any = false;
        for (Eigen::Index i = 0; i < results.branch_loss.size(); ++i)
            if (std::isfinite(results.branch_loss[i])) {
                sum += results.branch_loss[i];
                any = true;
            }
        copper_loss = any ? sum : NaN;
    }

    // The largest drop, and as a percentage of the reference it is measured
    // from: a cell's own island, or for a finite return's loop drop statistic
    // the island of the load with the largest loop drop.
    CellValue max_drop;
    double relative = NaN;
    if (!config.ideal_ground && has("max_drop")) {
        max_drop = statistic("max_drop");
        // `own` starts from the run's reference voltage, which stays in use when no load has a
        // finite loop drop.
        double worst = NaN, own = results.reference_voltage;
        for (std::size_t l = 0; l < config.loads.size() && l < results.load_voltages.size(); ++l) {
            const double reference = contact_reference(results, config.loads[l].contact, &config.power_net);
            // With a 5 V reference and loads at 4.9 V and 4.7 V the loops are 0.1 V and 0.3 V, so
            // the second load sets `own`.
            const double loop = reference - results.load_voltages[l];
            if (std::isfinite(loop) && !(loop <= worst)) {
                worst = loop;
                own = reference;
            }
        }
        // A drop of 0.3 V from 5 V gives 6 %. Taking the magnitude of the reference lets the
        // percentage keep the sign of the drop on a negative rail, and a reference of 0 V gives
        // NaN instead of a division by zero.
        relative = own != 0.0 ? 100.0 * as_double(max_drop) / std::abs(own) : NaN;
    } else {
        // One reference for each cell, since cells on different copper islands are measured from
        // different voltages.
        RealArray references(drop.size());
        for (Eigen::Index i = 0; i < drop.size(); ++i) references[i] = drop_reference_at(results, i);
        const DropExtremes extremes = drop_extremes(drop, references, config.drop_limit_percent);
        max_drop = extremes.max_drop;
        relative = extremes.max_percent;
    }

    CellValue delivered = std::int64_t{0};
    if (!results.source_currents.empty()) {
        double s = 0.0;
        for (double c : results.source_currents) s += c;
        delivered = s;
    }

    const double i_load = as_double(current);
    // A loss of 0.5 W at 10 A gives 0.005 ohm. A load current that is zero, negative or missing
    // fails the test and gives NaN.
    const double equivalent = i_load > 0.0 ? as_double(copper_loss) / (i_load * i_load) : NaN;

    const Network empty;
    const Network& net = results.network ? *results.network : empty;

    // Missing figures stay empty or NaN in these rows. The two exports format them in their own
    // way: csv_number makes them blank, and fmt prints the unavailable text.
    return {
        {"Reference source voltage (first configured source)", results.reference_voltage, "V"},
        {"Total solved load current", current, "A"},
        {"Total delivered source current", delivered, "A"},
        {"Minimum solved load voltage", minimum(results.load_voltages), "V"},
        {"Maximum solved voltage drop", max_drop, "V"},
        {"Maximum drop relative to reference magnitude", relative, "%"},
        {"Peak mesh cell current density", maximum(results.cell_density), "A/m^2"},
        {"Peak branch current density", maximum(results.branch_density), "A/m^2"},
        {"Copper loss (planar copper and barrels)", copper_loss, "W"},
        {"Source internal resistance loss", statistic("source_loss"), "W"},
        {"Total source power before internal resistance", statistic("source_power"), "W"},
        {"Total load power", statistic("load_power"), "W"},
        {"Copper operating-point equivalent resistance (P_copper / I_load^2)", equivalent, "ohm"},
        {"Mesh cells", static_cast<std::int64_t>(net.cells.size()), "count"},
        {"Resistor branches", static_cast<std::int64_t>(net.edges.rows()), "count"},
        {"Actual mesh pitch", net.mesh_size, "m"},
        {"Solver elapsed time (mesh construction excluded)", statistic("solve_seconds"), "s"},
        {"Normalized maximum nodal KCL residual", statistic("residual"), "dimensionless"},
        {"Maximum source terminal voltage constraint residual", statistic("source_voltage_residual"), "V"},
        {"Source minus load current balance", statistic("current_balance"), "A"},
        {"Source minus load and all resistive losses power balance", statistic("power_balance"), "W"},
        {"Floating / unenergized mesh cells", statistic("floating_nodes"), "count"},
    };
}

// --- mesh hotspots ---------------------------------------------------------------------------

std::vector<HotspotRow> cell_hotspots(const Results& results, const SimulationConfig* config) {
    const RealArray drop = voltage_drops(results, rise_net_of(config));
    const std::tuple<const char*, const RealArray*, const char*> quantities[] = {
        {"Voltage drop / ground rise", &drop, "V"},
        {"Current density", &results.cell_density, "A/m^2"},
        {"Power loss", &results.cell_loss, "W"}};
    std::vector<HotspotRow> rows;
    for (const auto& [label, values, unit] : quantities) {
        // Positions are sorted instead of values, so a row can still name its cell. Values that
        // are not finite are left out, as NaN would break the strict order the sort needs.
        std::vector<std::int64_t> candidates;
        for (Eigen::Index i = 0; i < values->size(); ++i)
            if (std::isfinite((*values)[i])) candidates.push_back(i);
        // Highest first, ties by ascending cell: a strict order, so the partial
        // selection gives exactly what a stable sort would.
        auto better = [&](std::int64_t a, std::int64_t b) {
            double va = (*values)[a], vb = (*values)[b];
            return va > vb || (va == vb && a < b);
        };
        // Fewer than ten finite values give a shorter list, and none gives no rows for that
        // quantity. The same bound keeps the sort's middle iterator within the list.
        const std::size_t keep = std::min<std::size_t>(10, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                          candidates.end(), better);
        for (std::size_t r = 0; r < keep; ++r)
            rows.push_back({label, static_cast<std::int64_t>(r + 1), candidates[r], (*values)[candidates[r]], unit});
    }
    return rows;
}

// --- CSV export -----------------------------------------------------------------------------

CsvPaths export_csv_impl(const std::filesystem::path& path, const BoardData& board, const SimulationConfig& config,
                         const Results& results, const outfile::Seams& seams);

}  // namespace reports

// Pairs each path with a table name for callers that walk through the set. The order is fixed here
// and differs from the order in which the tables are written.
std::vector<std::pair<std::string, std::filesystem::path>> CsvPaths::items() const {
    return {{"cells", cells}, {"vias", vias}, {"pins", pins}, {"nets", nets}, {"hotspots", hotspots},
            {"summary", summary}};
}

ReportImages single_capture(const std::filesystem::path& path) {
    return std::vector<ReportImage>{{"Captured PCB result", path}};
}

CsvPaths export_csv(const std::filesystem::path& path, const BoardData& board, const SimulationConfig& config,
                    const Results& results, const outfile::Seams& seams) {
    // Checked ahead of the implementation, which relies on matching sizes and would otherwise have
    // opened temporary files by the time a mismatch showed.
    reports::validate_results(config, results);
    return reports::export_csv_impl(path, board, config, results, seams);
}

namespace reports {
namespace {

// Writes each table to a temporary beside its destination; the set is put in
// place all or nothing once every table is written.
struct PendingTables {
    // Held by reference, so the caller's seams must outlive the set.
    const outfile::Seams& seams;
    // Owned through pointers, so a temporary file keeps its address while the list grows; CsvFile
    // refers to it by reference.
    std::vector<std::unique_ptr<outfile::Temporary>> files;

    void write(const std::filesystem::path& final_path, const std::vector<std::string>& headers, const Rows& rows) {
        // Shares the header and closing steps with the streamed table. `rows` is borrowed for the
        // call, as the body runs before stream() returns.
        stream(final_path, headers, [&](CsvFile& out) {
            for (const auto& row : rows) {
                out.record(row);
                out.drain();
            }
        });
    }

    void stream(const std::filesystem::path& final_path, const std::vector<std::string>& headers,
                const std::function<void(CsvFile&)>& body) {
        // Stored before the body runs, so the file belongs to the set even if `body` throws.
        // Closing flushes the rows, but the table does not take its place until commit().
        files.push_back(std::make_unique<outfile::Temporary>(final_path, seams));
        CsvFile out(*files.back());
        out.header(headers);
        body(out);
        out.close();
    }

    void commit() {
        // Passes borrowed pointers and keeps the ownership in `files`. It has to run once, after
        // the last table, as a table added later would not be in the set.
        std::vector<outfile::Temporary*> set;
        for (auto& file : files) set.push_back(file.get());
        outfile::commit_all(set, seams);
    }
};

}  // namespace

CsvPaths export_csv_impl(const std::filesystem::path& path, const BoardData& board, const SimulationConfig& config,
                         const Results& results, const outfile::Seams& seams) {
    std::filesystem::path destination = path;
    const std::string name = destination.filename().string();
    // A path such as out/ has an empty file name, and . or .. names a folder; there is then no
    // stem from which to build the six names.
    if (name.empty() || name == "." || name == "..")
        throw ValueError("The CSV path " + repr(path.string()) + " has no file name.");
    // The test ignores case, so RUN.CSV keeps its name, while run.txt and run both become run.csv.
    if (lower(suffix_of(name)) != ".csv") destination.replace_filename(stem_of(name) + ".csv");
    // Taken from the corrected name: run.csv gives run_vias.csv, run_pins.csv and so on beside it,
    // while the cells table takes run.csv itself.
    const std::string stem = stem_of(destination.filename().string());
    auto sibling = [&](const char* table_name) {
        return destination.parent_path() / (stem + "_" + table_name + ".csv");
    };
    CsvPaths paths{destination,        sibling("vias"),     sibling("pins"),
                   sibling("nets"),    sibling("hotspots"), sibling("summary")};

    const Network empty;
    const Network& net = results.network ? *results.network : empty;
    const LayerIndex layers(board);

    // Collects the six tables until the commit at the end. An exception before that point, from a
    // missing load metric for example, means that none of them is put in place.
    PendingTables pending{seams, {}};
    {
        // Cells: streamed in blocks of rows.
        pending.stream(paths.cells, CELL_HEADERS,
                       [&](CsvFile& out) { write_cell_rows(out, board, config, results, net); });

        // Vias.
        std::unordered_map<std::string, const Via*> vias_by_id;
        for (const auto& via : board.vias) vias_by_id.emplace(via.id, &via);  // the first of a repeated id
        // Null for a barrel whose item id is not in the board's via list; its position is then
        // taken as the midpoint of the two cells it joins.
        auto via_of = [&](std::int64_t b) -> const Via* {
            auto it = vias_by_id.find(net.item_ids[b]);
            return it != vias_by_id.end() ? it->second : nullptr;
        };
        Rows via_rows;
        for (auto b : via_indices(results)) {
            const Cell& start = net.cells[net.edges(b, 0)];
            const Cell& end = net.cells[net.edges(b, 1)];
            const Via* via = via_of(b);
            const double current = results.branch_current[b];
            // The values follow VIA_HEADERS. A positive current runs from the first listed layer
            // to the second, and the drop takes its sign from it: -2 A through 0.001 ohm is -0.002
            // V. Without a finite current the current and drop fields are blank and the status
            // reads unsolved.
            via_rows.push_back({b, net.item_ids[b], net.kinds[b], start.net.empty() ? config.power_net : start.net,
                                via ? via->x : (start.x + end.x) / 2, via ? via->y : (start.y + end.y) / 2,
                                static_cast<std::int64_t>(start.layer), static_cast<std::int64_t>(end.layer),
                                layers.name(start.layer), layers.name(end.layer),
                                csv_number(opt_value(layers.z(start.layer))),
                                csv_number(opt_value(layers.z(end.layer))), net.length[b], net.area[b],
                                net.resistance[b], csv_number(current), csv_number(results.branch_density[b]),
                                csv_number(current * net.resistance[b]), csv_number(results.branch_loss[b]),
                                std::string(std::isfinite(current) ? "solved" : "unsolved")});
        }
        pending.write(paths.vias, VIA_HEADERS, via_rows);

        // Pins.
        Rows pins;
        for (const auto& contact : board.contacts) {
            const double voltage = contact_voltage(results, contact.id);
            // The configuration may name a contact by id or by label, so both are compared, here
            // and for the return contacts.
            auto names_it = [&](const std::string& text) { return text == contact.id || text == contact.label; };
            // Stays empty for a contact that no port uses, which leaves the field blank. A used
            // contact whose currents cancel shows 0 instead.
            std::optional<double> terminal;
            bool is_source = false, is_load = false;
            // Positive means current into the board. A source adds and a load subtracts, so a
            // contact with a 3 A source and a 1 A load shows 2 A.
            double power_side = 0.0;
            for (std::size_t k = 0; k < config.sources.size(); ++k)
                if (names_it(config.sources[k].contact)) {
                    is_source = true;
                    power_side += results.source_currents[k];
                }
            for (std::size_t k = 0; k < config.loads.size(); ++k)
                if (names_it(config.loads[k].contact)) {
                    is_load = true;
                    power_side -= load_current(config, results, k);
                }
            if (is_source || is_load) terminal = power_side;
            // Return contacts carry the opposite sign: a 2 A load shows -2 A at its power contact
            // and +2 A at its return contact. With an ideal ground the return side is left out.
            if (!config.ideal_ground) {
                bool matched = false;
                double return_side = 0.0;
                for (std::size_t k = 0; k < config.sources.size(); ++k)
                    if (names_it(config.sources[k].return_contact)) {
                        matched = true;
                        return_side -= results.source_currents[k];
                    }
                // A result without solved load currents stands for the
                // requested ones here as on the power side.
                for (std::size_t k = 0; k < config.loads.size(); ++k)
                    if (names_it(config.loads[k].return_contact)) {
                        matched = true;
                        return_side += load_current(config, results, k);
                    }
                // A contact used for returns alone starts from 0; one that serves both sides shows
                // the sum of the two.
                if (matched) terminal = terminal.value_or(0.0) + return_side;
            }
            std::vector<std::string> ids, names;
            for (int layer : contact.layers) {
                ids.push_back(std::to_string(layer));
                names.push_back(layers.name(layer));
            }
            // The role is taken from the power side, so a contact used for returns alone shows a
            // current with a blank role.
            std::string role = is_source && is_load ? "source|load" : is_source ? "source" : is_load ? "load" : "";
            pins.push_back({contact.id, contact.label, contact.kind, contact.net, contact.x, contact.y,
                            join(ids, "|"), join(names, "|"), csv_number(voltage),
                            terminal ? csv_number(*terminal) : CellValue(std::string()), role,
                            std::string(std::isfinite(voltage) ? "solved" : "unsolved / outside selected net")});
        }
        pending.write(paths.pins, PIN_HEADERS, pins);

        // Hotspots: mesh cells, then the ten strongest barrels.
        Rows hotspot_rows;
        for (const auto& h : cell_hotspots(results, &config)) {
            // `h.cell` is a position in the ranked result arrays. It is valid in net.cells because
            // the cell arrays were checked to have the same length.
            const Cell& cell = net.cells[h.cell];
            hotspot_rows.push_back({h.quantity, h.rank, std::string("mesh cell"), h.cell, std::string(),
                                    static_cast<std::int64_t>(cell.layer), layers.name(cell.layer), cell.x, cell.y,
                                    csv_number(opt_value(layers.z(cell.layer))), h.value, h.unit,
                                    join(cell.item_ids, "|")});
        }
        // The barrels start a ranking of their own at 1 and share the columns with the cells: the
        // cell field is blank, the branch field is filled, and the layer fields name both ends.
        std::int64_t rank = 0;
        for (auto b : ranked_vias(results)) {
            const Cell& start = net.cells[net.edges(b, 0)];
            const Cell& end = net.cells[net.edges(b, 1)];
            const Via* via = via_of(b);
            auto z0 = layers.z(start.layer), z1 = layers.z(end.layer);
            CellValue z_mid = std::string();
            // The middle needs both ends: 0 and 0.0016 m give 0.0008 m. If one depth is missing
            // the field stays blank, since the other end alone would mislead.
            if (z0 && z1 && std::isfinite(*z0) && std::isfinite(*z1)) z_mid = csv_number((*z0 + *z1) / 2);
            hotspot_rows.push_back({std::string("Absolute barrel-segment current"), ++rank, net.kinds[b],
                                    std::string(), b,
                                    std::to_string(start.layer) + "|" + std::to_string(end.layer),
                                    layers.name(start.layer) + " \u2192 " + layers.name(end.layer),
                                    via ? via->x : (start.x + end.x) / 2, via ? via->y : (start.y + end.y) / 2, z_mid,
                                    std::abs(results.branch_current[b]), std::string("A"), net.item_ids[b]});
        }
        pending.write(paths.hotspots, HOTSPOT_HEADERS, hotspot_rows);

        // Summary: document rows, run summary, warnings, load figures.
        Rows summary_rows;
        // csv_number blanks the figures that are missing; it also turns the counts into reals.
        for (const auto& s : summary(config, results)) summary_rows.push_back({s.label, csv_number(s.value), s.unit});
        const std::string none;
        Rows document = {
            {std::string("Application"), std::string(APP_NAME), none},
            {std::string("Author"), std::string(AUTHOR), none},
            {std::string("Version"), std::string(VERSION), none},
            {std::string("Board filename"), board.filename, none},
            {std::string("KiCad version"), board.kicad_version, none},
            {std::string("Generated UTC"), utc_now(), none},
            {std::string("Power net"), config.power_net, none},
            {std::string("Return net"), config.return_net, none},
            {std::string("Return model"), std::string(config.ideal_ground
                                                          ? "Ideal ground; return voltage drop omitted"
                                                          : "Finite Return Network; both copper nets solved"),
             none},
            {std::string("Copper temperature"), config.temperature, std::string("degC")},
            {std::string("Copper resistivity at temperature"), resistivity_of(config), std::string("ohm m")},
            {std::string("Manual copper thickness fallback"), config.copper_thickness, std::string("m")},
            {std::string("Manual via plating assumption"), config.via_plating, std::string("m")},
            {std::string("Solver relative tolerance"), config.tolerance, none},
            {std::string("Source-power convention"), std::string("Before source internal resistance"), none},
            {std::string("Current convention"),
             std::string("Via: first layer to second; pin: positive injected into board"), none},
            {std::string("Missing values"), std::string("Blank means unavailable or unsolved, not zero"), none},
        };
        // The document rows are placed ahead of the run summary, which was added to the list
        // first.
        summary_rows.insert(summary_rows.begin(), document.begin(), document.end());
        // A warning found in more than one of the three lists is written once, where it first
        // appears.
        for (const auto& w : dedupe({&board.warnings, &net.warnings, &results.warnings}))
            summary_rows.push_back({std::string("Warning"), w, none});
        static const std::pair<const char*, const char*> load_keys[] = {
            {"current", "A"}, {"vcc", "V"}, {"gnd", "V"}, {"voltage", "V"},
            {"positive_drop", "V"}, {"ground_drop", "V"}, {"loop_drop", "V"}};
        for (const auto& metric : results.load_metrics) {
            // Each load yields seven rows, labelled for example Load U1 vcc. A metric without one
            // of the keys throws here, ahead of the commit.
            const std::string load_name = json_text(required(metric, "name"));
            for (const auto& [key, unit] : load_keys)
                summary_rows.push_back(
                    {"Load " + load_name + " " + key, cell_from_json(required(metric, key)), std::string(unit)});
        }
        pending.write(paths.summary, SUMMARY_HEADERS, summary_rows);

        // Nets: power row, then return row. A net without a solved cell has
        // no loss figure at all rather than a loss of zero.
        Rows net_rows;
        // The same total goes into both the power row and the return row.
        const CellValue specified = total_load_current(config, results);
        const std::pair<const std::string*, const char*> roles[] = {{&config.power_net, "power"},
                                                                     {&config.return_net, "return"}};
        for (const auto& [net_name, role] : roles) {
            std::int64_t cells = 0, solved = 0;
            double loss = 0.0;
            bool any_loss = false;
            for (std::size_t i = 0; i < net.cells.size(); ++i) {
                // Cells without a net name are counted with the power net, which matches how the
                // cells table labels them.
                const std::string& cell_net = net.cells[i].net.empty() ? config.power_net : net.cells[i].net;
                if (cell_net != *net_name) continue;
                ++cells;
                const auto at = static_cast<Eigen::Index>(i);
                if (std::isfinite(results.voltage[at])) ++solved;
                // Adding a NaN would turn the whole sum into NaN, so such cells are passed over;
                // `any_loss` records whether a figure was added at all.
                if (!std::isnan(results.cell_loss[at])) {
                    loss += results.cell_loss[at];
                    any_loss = true;
                }
            }
            // With an ideal ground the return row is still written, and its model column says that
            // the return drop is omitted.
            const bool omitted = std::string(role) == "return" && config.ideal_ground;
            net_rows.push_back({*net_name, std::string(role),
                                std::string(omitted ? "Ideal ground; omitted return drop" : "Resistive copper"),
                                solved, cells - solved, specified,
                                solved > 0 && any_loss ? CellValue(loss) : CellValue(std::string())});
        }
        pending.write(paths.nets, NET_HEADERS, net_rows);
    }
    pending.commit();
    return paths;
}

// --- HTML report ------------------------------------------------------------------------------

std::string utc_now() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // gmtime_r fills the caller's own struct, whereas gmtime returns one shared between threads.
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0. The offset is a constant because the time is
    // already UTC.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// Appends the base64 text of `bytes` in place.
void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // Four characters for each group of three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8
    // characters, padding included. The zero byte EVP_EncodeBlock adds after its output falls
    // where the next slice begins and is overwritten, or on the string's own terminator after the
    // last slice.
    out.resize(start + 4 * ((bytes.size() + 2) / 3));
    // EVP_EncodeBlock takes an int length: encode in slices that keep it small.
    constexpr std::size_t slice = 3 * (1 << 20);
    std::size_t written = start;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        const std::size_t n = std::min(slice, bytes.size() - at);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
    }
    out.resize(written);
}

}  // namespace

std::string base64(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

Rows terminal_rows(const BoardData& board, const SimulationConfig& config, const Results& results) {
    std::unordered_map<std::string, const Contact*> contacts;
    for (const auto& c : board.contacts) {
        // Ports name a contact by id or by label, so both keys lead to it; where a key repeats,
        // the later entry wins. The pointers refer to board.contacts, which must stay unchanged
        // during the call.
        contacts[c.id] = &c;
        contacts[c.label] = &c;
    }
    const LayerIndex layers(board);
    // Appends the four contact columns. An unknown contact shows the text from the configuration
    // and three unavailable fields, so the row keeps its length and the columns after it stay in
    // line.
    auto place = [&](Row& row, const std::string& contact_text) {
        auto it = contacts.find(contact_text);
        if (it == contacts.end()) {
            row.insert(row.end(), {contact_text, std::string("Unavailable"), std::string("Unavailable"),
                                   std::string("Unavailable")});
            return;
        }
        const Contact& c = *it->second;
        std::vector<std::string> names;
        for (int layer : c.layers) names.push_back(layers.name(layer));
        // CellValue is spelled out because a bare double converts equally well to the variant and
        // to Json, which would make the call to fmt ambiguous.
        row.insert(row.end(), {c.label, fmt(CellValue(c.x), "mm", 1000.0), fmt(CellValue(c.y), "mm", 1000.0),
                               join(names, ", ")});
    };
    Rows rows;
    for (std::size_t k = 0; k < config.sources.size(); ++k) {
        const Source& s = config.sources[k];
        const double current = results.source_currents[k];
        // The terminal lies below the set voltage by the internal drop: 5 V at 2 A through 0.05
        // ohm gives 4.9 V. An ideal source keeps its set voltage.
        const double voltage = s.ideal ? s.voltage : s.voltage - current * s.resistance;
        Row row{std::string("Source"), s.name};
        place(row, s.contact);
        row.insert(row.end(), {fmt(CellValue(voltage), "V"), fmt(CellValue(current), "A"),
                               std::string("Delivered to board; negative means absorbed")});
        rows.push_back(std::move(row));
    }
    for (std::size_t k = 0; k < config.loads.size(); ++k) {
        const Load& l = config.loads[k];
        Row row{std::string("Load"), l.name};
        place(row, l.contact);
        row.insert(row.end(), {fmt(CellValue(results.load_voltages[k]), "V"),
                               fmt(CellValue(load_current(config, results, k)), "A"),
                               std::string(config.ideal_ground ? "Drawn to ideal return"
                                                               : "Drawn between paired power/return ports")});
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string engineering_html(const BoardData& board, const SimulationConfig&, const Results& results,
                             const EngineeringFindings& findings) {
    std::unordered_map<std::string, std::string> labels;
    for (const auto& c : board.contacts) labels[c.id] = c.label;
    const LayerIndex layers(board);
    // Shows the label where the board knows the id, and otherwise the id text itself, so an
    // unknown contact can still be traced.
    auto pad = [&](const Json& contact) -> std::string {
        const std::string id = json_text(contact);
        auto it = labels.find(id);
        return it != labels.end() ? it->second : id;
    };
    auto return_pad = [&](const Json& contact) -> std::string {
        std::string p = pad(contact);
        // An empty text here means that no return contact was named, and it is shown as Ideal.
        return p.empty() ? "Ideal" : p;
    };
    auto layer_of = [&](const Json& v) { return layers.name(static_cast<int>(as_index(v))); };

    // Each list feeds one table further down, so the order of the values in a row has to match the
    // header list given there.
    Rows sources, loads, densities, sections, groups, bottleneck_rows, convergence, stats;
    // required() throws when a metric lacks an entry, so incomplete metrics stop the report before
    // the page is written.
    for (const auto& m : results.source_metrics)
        sources.push_back({cell_from_json(required(m, "name")), pad(required(m, "contact")),
                           return_pad(required(m, "return_contact")), fmt(required(m, "current"), "A"),
                           fmt(required(m, "power"), "W"), fmt(required(m, "internal_loss"), "W")});
    for (const auto& m : results.load_metrics)
        loads.push_back({cell_from_json(required(m, "name")), pad(required(m, "contact")),
                         return_pad(required(m, "return_contact")), cell_from_json(required(m, "kind")),
                         fmt(required(m, "current"), "A"), fmt(required(m, "vcc"), "V"), fmt(required(m, "gnd"), "V"),
                         fmt(required(m, "voltage"), "V"), fmt(required(m, "positive_drop"), "mV", 1000.0),
                         fmt(required(m, "ground_drop"), "mV", 1000.0), fmt(required(m, "loop_drop"), "mV", 1000.0)});
    for (const auto& f : findings.bottlenecks)
        bottleneck_rows.push_back({cell_from_json(required(f, "kind")), cell_from_json(required(f, "net")),
                                   layer_of(required(f, "layer")), fmt(required(f, "x"), "mm", 1000.0),
                                   fmt(required(f, "y"), "mm", 1000.0), fmt(required(f, "density"), "A/mm²", 1e-06),
                                   fmt(required(f, "drop"), "mV", 1000.0), cell_from_json(required(f, "evidence"))});
    for (const auto& g : findings.via_groups) {
        // The vias of a group share one cell, in the form v1: 0.5 A; v2: 0.7 A.
        std::vector<std::string> members;
        for (const auto& member : required(g, "per_via"))
            members.push_back(json_text(required(member, "id")) + ": " +
                              fmt_g(as_double(required(member, "current")), 7) + " A");
        groups.push_back({cell_from_json(required(g, "net")),
                          json_text(required(g, "from_layer")) + " \u2192 " + json_text(required(g, "to_layer")),
                          cell_from_json(required(g, "count")), fmt(required(g, "current"), "A"),
                          fmt(required(g, "imbalance_percent"), "%"), cell_from_json(required(g, "highest")),
                          cell_from_json(required(g, "lowest")), join(members, "; ")});
    }
    // A named empty list makes both arms of the conditional below lvalues, so `study_rows` refers
    // to the stored rows without copying them.
    const Json no_rows = Json::array();
    const Json& study_rows =
        results.convergence.is_object() && results.convergence.contains("rows") ? results.convergence.at("rows")
                                                                                 : no_rows;
    for (const auto& r : study_rows) {
        std::vector<std::string> volts;
        for (const auto& v : required(r, "load_voltages")) volts.push_back(fmt_g(as_double(v), 8) + " V");
        // The three change columns are read with optional_entry, since a row may come without
        // them; they then show as unavailable.
        convergence.push_back({fmt(required(r, "mesh"), "mm", 1000.0), cell_from_json(required(r, "nodes")),
                               join(volts, ", "), fmt(required(r, "copper_loss"), "mW", 1000.0),
                               fmt(required(r, "peak_density"), "A/mm²", 1e-06),
                               fmt(optional_entry(r, "voltage_change_percent"), "%"),
                               fmt(optional_entry(r, "copper_loss_change_percent"), "%"),
                               fmt(optional_entry(r, "peak_density_change_percent"), "%")});
    }
    if (findings.density.is_object())
        for (const auto& [key, value] : findings.density.items()) {
            // A copy of the key becomes the label, with blanks in place of underscores.
            std::string label = key;
            std::replace(label.begin(), label.end(), '_', ' ');
            densities.push_back({label, fmt(value, "A/mm²", 1e-06)});
        }
    for (const auto& s : results.sections)
        sections.push_back({cell_from_json(required(s, "net")), layer_of(required(s, "layer")),
                            fmt(required(s, "current"), "A"), fmt(required(s, "width"), "mm", 1000.0),
                            fmt(required(s, "average_density"), "A/mm²", 1e-06),
                            cell_from_json(required(s, "definition"))});
    // The other statistics appear under their own keys, with lists and objects laid out by
    // json_text; via_metrics is passed over.
    if (results.stats.is_object())
        for (const auto& [key, value] : results.stats.items())
            if (key != "via_metrics") stats.push_back({key, json_text(value)});

    // Stands unless the convergence results carry flags of their own.
    std::string flags = "Not run. Refine the mesh before interpreting a sharp-corner maximum.";
    if (results.convergence.is_object() && results.convergence.contains("flags"))
        flags = json_text(results.convergence.at("flags"));

    std::string out;
    out += "<h3>Source Conditions and Sharing</h3>";
    out += table({"Source", "Power pad", "Return pad", "Solved current", "Source power", "Internal loss"}, sources);
    out += "<h3>Load Voltages \u2014 Positive Rail Drops, Ground Return Drops, Total Loop Drops</h3>";
    out += table({"Load", "Power pad", "Return pad", "Equation", "Solved current", "VCC", "GND",
                  "Actual differential load voltage", "Positive Rail Drop", "Ground Return Drop", "Total Loop Drop"},
                 loads);
    out += "<p>Each load's drops reference the set voltage of the first configured source on the load's own copper "
           "island and the first source's return terminal; positive-rail drop includes that source's internal "
           "resistance.</p>";
    out += "<h3>Representative Current Density</h3>";
    out += table({"Statistic", "Value"}, densities);
    out += "<h3>Integrated Cross Sections</h3>";
    out += table({"Net", "Layer", "Signed current", "Copper width", "Average normal J", "Convention"}, sections);
    out += "<h3>Via Array Analysis</h3>";
    out += table({"Net", "Interface", "Count", "Group current", "Imbalance", "Highest", "Lowest", "Per-via currents"},
                 groups);
    out += "<p>Groups use a 3 mm spatial connectivity heuristic and identical planar regions / layer interfaces; "
           "serial barrel currents are never added as parallel vias.</p>";
    out += "<h3>Bottlenecks</h3>";
    out += table({"Finding", "Net", "Layer", "X", "Y", "Local J", "Local drop", "Evidence"}, bottleneck_rows);
    out += "<h3>Mesh Convergence</h3>";
    out += table({"Mesh", "Cells", "Load V", "Loss", "Raw peak J", "\u0394V", "\u0394loss", "\u0394peak"},
                 convergence);
    // The flags go into this section outside table(), so they have to be escaped here.
    out += "<p>" + escape_html(flags) + "</p>";
    out += "<h3>Solver Statistics</h3>";
    out += table({"Quantity", "Value"}, stats);
    return out;
}

namespace {

const char* const STYLE_LINES[] = {
    ":root { color-scheme: light; font-family: system-ui, sans-serif; color: #172d3a; background: #eef3f6; }",
    "body { max-width: 1240px; margin: 24px auto; padding: 30px; background: white; }",
    "header { border-bottom: 3px solid #008b87; padding-bottom: 18px; }",
    "h1 { margin: 0 0 8px; font-size: 28px; } h2 { margin-top: 32px; font-size: 20px; }",
    "h3 { margin-top: 24px; font-size: 16px; } p, li { line-height: 1.5; }",
    ".muted { color: #566a78; } .notice { border-left: 4px solid #bd7400; padding: 12px 16px; background: #fff5df; }",
    ".table-scroll { overflow-x: auto; } table { width: 100%; border-collapse: collapse; font-size: 13px; margin: "
    "12px 0; }",
    "th, td { padding: 9px; text-align: left; vertical-align: top; border: 1px solid #dbe4e9; overflow-wrap: "
    "anywhere; }",
    "th { background: #edf5f5; } tbody tr:nth-child(even) { background: #f8fafb; }",
    "figure { margin: 16px 0; } img { max-width: 100%; height: auto; } figcaption { color: #566a78; font-size: "
    "12px; }",
    "footer { margin-top: 32px; border-top: 1px solid #dbe4e9; padding-top: 12px; font-size: 12px; }",
    "@media print { body { margin: 0; padding: 0; max-width: none; } h2,h3 { break-after: avoid; } tr,figure { "
    "break-inside: avoid; } }",
};

// Inserted into the page without escaping, so an entry that needs &, < or > as text has to spell
// it as an entity.
const char* const ASSUMPTIONS[] = {
    "Steady-state DC resistance network; no AC impedance, inductance, capacitance, skin effect, temperature rise, "
    "or thermal current rating is predicted.",
    "Planar copper is unioned and discretized into clipped finite-volume cells. Filled zones use the board's "
    "existing fill, including clearances and holes; refill zones before analysis.",
    "Disconnected copper fragments are distinct nodes. Floating / unenergized copper stays unsolved and is exported "
    "with blank numerical results, never substituted with zero.",
    "Via barrel area = π × ((drill + 2 × plating)² − drill²) / 4. Local barrel-to-land current crowding is not "
    "resolved.",
    "Pad/via terminal injection is distributed over a finite copper contact area on one connection layer. Its "
    "conjugate terminal voltage is the area-weighted copper potential; it is not a representative mesh-cell "
    "potential.",
    "R = ρL/A; copper ρ(T) = ρ20 × [1 + α × (T − 20 °C)]. Layer copper thickness uses board data when available "
    "and the labelled manual fallback otherwise.",
    "Mesh approximation error remains, especially at curved or oblique boundaries and contact locations. Check "
    "convergence with a finer mesh before relying on a hotspot magnitude.",
    "Mesh-cell current is local throughput (half the sum of incident current magnitudes, including terminal "
    "injection or extraction). It depends on mesh resolution and is not the current through an entire track.",
    "Sources include their specified internal resistance unless explicitly ideal. Loads use their configured CC, "
    "I=V/R or I=P/V equation across paired terminals. Resistance loads are linear; power loads use damped Newton "
    "iteration with collapse and residual checks.",
    "Combined-loop maps subtract colocated same-layer return copper where available, and report exact paired-load "
    "port values. Missing return copper is unavailable; a continuous map is not an inferred routing "
    "correspondence.",
    "Cross sections sum signed solved planar branch flux with a deterministic half-open side rule. Endpoints must "
    "span the intended conductor; via transfer is excluded from planar cuts.",
    "Representative density percentiles and region averages use copper area. Display clipping never changes the "
    "raw solution. Ideal sharp-corner peaks may remain mesh dependent.",
    "Current-density and current thresholds are user warning limits, not IPC ampacity, thermal, electromigration, "
    "or safety limits.",
};

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that fails to open need not set errno, and a message for error 0 would make no
    // sense, so a not-found code fills in.
    if (!in) throw_os_error(errno ? errno : ENOENT, path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw_os_error(errno ? errno : EIO, path);
    return bytes;
}

std::string image_section(const ReportImages& images) {
    // Without an image list there is no section at all; a list, even an empty one, brings the
    // heading.
    if (!images) return "";
    std::string out = "<h2>Captured PCB result</h2>";
    for (const auto& image : *images) {
        const std::string bytes = read_bytes(image.path);
        // The data URI below declares the content as image/png, so the file is judged by its first
        // eight bytes and not by its suffix. A file shorter than that is refused too.
        if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
            throw ValueError("The captured result image must be a PNG file.");
        // Escaped once, as the caption goes into both the alt attribute and the figure caption.
        const std::string caption = escape_html(image.caption);
        const std::string name = image.path.filename().string();
        // A captured image is megabytes of text: laid out once, in place.
        out.reserve(out.size() + 4 * (bytes.size() / 3) + 2 * caption.size() + 2 * name.size() + 128);
        out += "<figure><img alt=\"";
        out += caption;
        out += "\" src=\"data:image/png;base64,";
        append_base64(out, bytes);
        out += "\"><figcaption>";
        out += caption;
        out += " \u00b7 ";
        append_html(out, name);
        out += "</figcaption></figure>";
    }
    return out;
}

}  // namespace

std::filesystem::path export_html(const std::filesystem::path& path, const BoardData& board,
                                  const SimulationConfig& config, const Results& results,
                                  const ReportImages& images, const HtmlOptions& options) {
    validate_results(config, results);
    // Taken once, so the document table and the footer show the same time. The caller may supply
    // it in place of the clock.
    const std::string created = options.now ? options.now() : utc_now();
    const Network empty;
    const Network& net = results.network ? *results.network : empty;
    const double resistivity = resistivity_of(config);
    // Read before the rest of the page is composed, so an unreadable file or one that is not a PNG
    // stops the export early, with nothing written to `path`.
    const std::string images_html = image_section(images);
    const LayerIndex layers(board);

    // Simulation set-up.
    const bool board_thickness = board.board_thickness && *board.board_thickness != 0.0;
    // Lengths are held in metres and scaled for display: 0.000035 m with a scale of 1e6 reads 35
    // µm. A maker of new rows has to pass unit and scale together, as fmt does not derive one from
    // the other.
    Rows setup = {
        {std::string("Power net"), config.power_net},
        {std::string("Return net"), config.return_net},
        {std::string("Return model"), std::string(config.ideal_ground
                                                      ? "IDEAL GROUND \u2014 return copper voltage drop is omitted"
                                                      : "Finite Return Network; both copper nets solved")},
        {std::string("Copper temperature"), fmt(CellValue(config.temperature), "°C")},
        {std::string("Resistivity at simulation temperature"), fmt(CellValue(resistivity), "ohm m")},
        {std::string("Resistivity at 20 °C"), fmt(CellValue(config.rho20), "ohm m")},
        {std::string("Temperature coefficient"), fmt(CellValue(config.alpha), "/°C")},
        {std::string("Manual copper thickness fallback"), fmt(CellValue(config.copper_thickness), "µm", 1e6)},
        {std::string("Via plating (manual assumption)"), fmt(CellValue(config.via_plating), "µm", 1e6)},
        {std::string("Board thickness"),
         board_thickness ? fmt(CellValue(*board.board_thickness), "mm", 1000.0) + " (board data)"
                         : fmt(CellValue(config.board_thickness), "mm", 1000.0) + " (manual assumption)"},
        {std::string("Requested mesh pitch"), fmt(CellValue(config.mesh_size), "mm", 1000.0)},
        {std::string("Actual mesh pitch"), fmt(CellValue(net.mesh_size), "mm", 1000.0)},
        {std::string("Maximum mesh nodes"), config.max_nodes},
        {std::string("Solver relative tolerance"), fmt(CellValue(config.tolerance))},
        {std::string("Voltage-drop warning threshold"), fmt(CellValue(config.drop_limit_percent), "%")},
        {std::string("Current-density warning threshold"), fmt(CellValue(config.density_limit), "A/mm²", 1e-06)},
        {std::string("Via-current warning threshold"), fmt(CellValue(config.via_current_limit), "A")},
    };

    Rows stackup;
    // The origin is stated layer by layer, since one board can mix layers with a thickness of
    // their own and layers that use the fallback.
    for (const auto& layer : board.layers)
        stackup.push_back({layer.name, static_cast<std::int64_t>(layer.id),
                           fmt(opt_value(layer.z), "mm", 1000.0),
                           fmt(CellValue(layer.thickness.value_or(config.copper_thickness)), "µm", 1e6),
                           std::string(layer.thickness ? "Board stackup" : "Manual fallback")});

    Rows sources;
    for (const auto& s : config.sources)
        sources.push_back({s.name, s.contact, fmt(CellValue(s.voltage), "V"),
                           s.ideal ? std::string("Explicit ideal source") : fmt(CellValue(s.resistance), "ohm"),
                           fmt(CellValue(s.max_current), "A")});

    Rows loads;
    for (const auto& l : config.loads) {
        // The kind decides which figure is shown. A kind that is neither constant current nor
        // constant resistance is shown by its power.
        std::string value = l.kind == LOAD_CONSTANT_CURRENT      ? fmt(CellValue(l.current), "A")
                            : l.kind == LOAD_CONSTANT_RESISTANCE ? fmt(CellValue(l.resistance), "Ω")
                                                                 : fmt(CellValue(l.power), "W");
        loads.push_back({l.name, l.contact, value, l.kind});
    }

    Rows summary_rows;
    for (const auto& s : summary(config, results)) summary_rows.push_back({s.label, fmt(s.value, s.unit)});

    Rows hotspot_rows;
    for (const auto& h : cell_hotspots(results, &config)) {
        const Cell& cell = net.cells[h.cell];
        // The unit text set in cell_hotspots chooses the conversion to A/mm². If it were changed
        // there alone, densities would appear unconverted. 35000000 A/m² reads 35 A/mm².
        hotspot_rows.push_back({h.quantity, h.rank, h.cell, layers.name(cell.layer),
                                fmt(CellValue(cell.x), "mm", 1000.0), fmt(CellValue(cell.y), "mm", 1000.0),
                                fmt(opt_value(layers.z(cell.layer)), "mm", 1000.0),
                                h.unit == "A/m^2" ? fmt(CellValue(h.value / 1e6), "A/mm²") : fmt(CellValue(h.value), h.unit),
                                join(cell.item_ids, ", ")});
    }

    Rows via_rows;
    {
        std::unordered_map<std::string, const Via*> vias_by_id;
        for (const auto& via : board.vias) vias_by_id.emplace(via.id, &via);  // the first of a repeated id
        // Uses the same ranking as the CSV hotspot table, so both reports name the same barrels in
        // the same order.
        for (auto b : ranked_vias(results)) {
            const Cell& start = net.cells[net.edges(b, 0)];
            const Cell& end = net.cells[net.edges(b, 1)];
            auto it = vias_by_id.find(net.item_ids[b]);
            const Via* via = it != vias_by_id.end() ? it->second : nullptr;
            const double x = via ? via->x : (start.x + end.x) / 2, y = via ? via->y : (start.y + end.y) / 2;
            // Signed on purpose, unlike the ranking: the sign tells the direction between the two
            // layers listed, and the drop below takes it over.
            const double current = results.branch_current[b];
            via_rows.push_back({net.item_ids[b], net.kinds[b],
                                layers.name(start.layer) + " \u2192 " + layers.name(end.layer),
                                fmt(CellValue(x), "mm", 1000.0), fmt(CellValue(y), "mm", 1000.0),
                                fmt(opt_value(layers.z(start.layer)), "mm", 1000.0) + " \u2192 " +
                                    fmt(opt_value(layers.z(end.layer)), "mm", 1000.0),
                                fmt(CellValue(current), "A"), fmt(CellValue(results.branch_density[b]), "A/mm²", 1e-06),
                                fmt(CellValue(net.resistance[b]), "ohm"),
                                fmt(CellValue(current * net.resistance[b]), "V"),
                                fmt(CellValue(results.branch_loss[b]), "W")});
        }
    }

    std::string warning_html = "<p>No recorded warnings.</p>";
    const auto warnings = dedupe({&board.warnings, &net.warnings, &results.warnings});
    if (!warnings.empty()) {
        warning_html = "<ul>";
        // This list does not go through table(), so each warning is escaped here.
        for (const auto& w : warnings) warning_html += "<li>" + escape_html(w) + "</li>";
        warning_html += "</ul>";
    }

    const std::string return_notice =
        config.ideal_ground ? "IDEAL GROUND: return copper resistance and return voltage drop are omitted."
                            : "FINITE RETURN NETWORK: both copper nets solved; load voltage is VCC \u2212 GND. Ground "
                              "rise is referenced to the first source return port.";
    // The findings come from a function the caller has to supply. Testing it first gives a clear
    // message, and the page has not been written at this point.
    if (!options.engineering) throw ValueError("The report needs a source of engineering findings.");
    const std::string engineering_section =
        engineering_html(board, config, results, options.engineering(board, config, results));

    // The folder is dropped for the title, and the project name loses the suffix as well:
    // demo.kicad_pcb gives demo. A board without a file name leaves both empty, and they are then
    // shown as unsaved.
    const std::string file_name = board_file_name(board);
    const std::string shown_name = file_name.empty() ? "Unsaved board" : file_name;
    const std::string project = stem_of(file_name);
    Rows metadata = {
        {std::string("Project"), project.empty() ? std::string("Unsaved board") : project},
        {std::string("Board filename"), board.filename.empty() ? std::string("Unsaved board") : board.filename},
        {std::string("KiCad version"), board.kicad_version},
        {std::string("Railvane version"), std::string(VERSION)},
        {std::string("Generated (UTC)"), created},
    };

    std::string html;
    // The embedded images can make up the bulk of the page, so their size is reserved together
    // with 64 KiB for the rest.
    html.reserve(64 * 1024 + images_html.size());
    html += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\">\n<title>";
    html += escape_html(APP_NAME);
    html += " \u2014 ";
    html += escape_html(shown_name);
    html += "</title>\n<style>\n";
    for (const char* line : STYLE_LINES) {
        html += line;
        html += '\n';
    }
    html += "</style></head><body>\n<header><h1>";
    html += escape_html(APP_NAME);
    html += "</h1><div class=\"muted\">";
    html += escape_html(AUTHOR);
    html += "</div></header>\n<p class=\"notice\"><strong>";
    html += escape_html(return_notice);
    html += "</strong> DC electrical analysis at a fixed, uniform copper temperature.</p>\n";
    html += table({"Document", "Value"}, metadata);
    html += "\n<h2>Simulation setup</h2>";
    html += table({"Setting", "Value"}, setup);
    html += "\n<h3>Layer stackup</h3>";
    html += table({"Copper layer", "Layer ID", "Z coordinate", "Copper thickness", "Thickness origin"}, stackup);
    html += "\n<p>Z is reported only when supplied by the board snapshot. Missing Z coordinates are unavailable; they "
            "are not zero.</p>\n<h3>Sources</h3>";
    html += table({"Name", "Contact ID", "Voltage", "Internal resistance / boundary", "Current warning limit"},
                  sources);
    html += "\n<h3>Loads</h3>";
    html += table({"Name", "Contact ID", "Current", "Boundary condition"}, loads);
    html += "\n<h2>Executive Electrical Summary</h2>";
    html += table({"Metric", "Value"}, summary_rows);
    html += "\n";
    // Already finished HTML, like the image section further down, so neither may be escaped again.
    html += engineering_section;
    html += "\n<p>Voltage drop on each copper island is measured from the set voltage of the first configured source "
            "on that island. A negative drop means the local voltage exceeds that reference.\nSource internal loss is separate from copper loss. Power "
            "conservation is source power = load power + copper loss + source internal loss.\nThe KCL residual is "
            "the maximum absolute nodal current error divided by max(1 A, sum of absolute source currents, total "
            "load current).\nThe copper equivalent resistance is P_copper / I_load² at this operating point; with "
            "multiple sources it is not a two-terminal resistance measurement.</p>\n<h3>Contact results</h3><p>"
            "Terminal voltage is the area-weighted potential associated with the distributed finite-area "
            "contact.</p>\n";
    // The header names nine columns: the role and name, the four contact columns appended by the
    // place() helper, and the last three.
    html += table({"Role", "Name", "Contact", "X", "Y", "Layers", "Terminal voltage", "Current", "Current convention"},
                  terminal_rows(board, config, results));
    html += "\n";
    html += images_html;
    html += "\n<h2>Worst solved mesh locations</h2>\n<p>Up to ten cells per quantity, ranked descending. Coordinates "
            "identify cell centroids. Unsolved cells are excluded.</p>\n";
    html += table({"Quantity", "Rank", "Cell", "Layer", "X", "Y", "Z", "Value", "Copper item IDs"}, hotspot_rows);
    html += "\n<h2>Highest via / plated-hole branch currents</h2>\n<p>Up to ten barrel segments ranked by absolute "
            "current. Signed current flows from the first listed layer to the second.\nOne multilayer via can have "
            "several barrel segments; segment currents must not be added as independent via currents.</p>\n";
    html += table({"Item", "Kind", "Layers", "X", "Y", "Z range", "Signed current", "Density", "Resistance",
                   "Signed drop", "Loss"},
                  via_rows);
    html += "\n<h2>Warnings</h2>";
    html += warning_html;
    html += "\n<h2>Engineering Assumptions and Model Limits</h2><ul>\n";
    for (const char* item : ASSUMPTIONS) {
        html += "<li>";
        html += item;
        html += "</li>\n";
    }
    html += "</ul><footer>";
    html += escape_html(APP_NAME);
    html += " \u00b7 ";
    html += escape_html(AUTHOR);
    html += " \u00b7 Version ";
    html += escape_html(VERSION);
    html += " \u00b7 ";
    html += escape_html(created);
    html += "</footer>\n</body></html>";

    // Through a temporary and a rename of the name itself: a link at `path` is
    // replaced, never followed, and a full disk leaves the old report whole.
    outfile::replace_file(path, html, options.seams);
    // Returned as given: unlike the CSV export, this one does not change the suffix.
    return path;
}

}  // namespace reports
}  // namespace ostrilo
