/*
 * Implements the shared records of the solver: lazily made shapes, shared id lists, a text column
 * stored as codes, and the voltage drop figures. The column keeps three members in step: a code
 * indexes the text table, and the index maps views of those texts back to codes. For drops,
 * control runs from island references through per-cell drops to the extremes and the warning
 * sentence. NaN marks a value that does not exist and is carried through rather than replaced by
 * zero.
 */
#include "ostrilo/model.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo {

// --- id lists ----------------------------------------------------------------------

void LaterShape::make() {
    std::lock_guard guard(lock_);
    // A caller that waited for the lock finds the shape made and leaves. Relaxed order is enough,
    // since the lock already orders this read after the store. If make_ throws, done_ stays false
    // and the next call tries again.
    if (done_.load(std::memory_order_relaxed)) return;
    made_ = make_();
    make_ = nullptr;  // what it was made from is no longer needed
    // Must come last: a thread that sees true through an acquire load, without the lock, then also
    // sees made_ complete.
    done_.store(true, std::memory_order_release);
}

IdList::IdList(std::vector<std::string> ids) {
    // An empty list stays a null pointer, so it allocates nothing and reads through none().
    if (!ids.empty()) ids_ = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

const std::vector<std::string>& IdList::none() {
    static const std::vector<std::string> empty;
    return empty;
}

// --- text column -------------------------------------------------------------------

TextColumn::TextColumn(std::initializer_list<std::string> texts) {
    codes_.reserve(texts.size());
    for (const std::string& text : texts) push_back(text);
}

// The copy numbers its texts as the original does, but its index must view
// its own table.
TextColumn::TextColumn(const TextColumn& other) : codes_(other.codes_), texts_(other.texts_) {
    index_.reserve(texts_.size());
    for (std::size_t k = 0; k < texts_.size(); ++k) index_.emplace(texts_[k], static_cast<std::uint32_t>(k));
}

TextColumn& TextColumn::operator=(const TextColumn& other) {
    if (this != &other) {
        // The copy is finished before anything here changes, so a failed allocation leaves this
        // column as it was.
        TextColumn copy(other);
        swap(copy);
    }
    return *this;
}

TextColumn& TextColumn::operator=(TextColumn&& other) noexcept {
    if (this != &other) {
        // Going through a temporary leaves `other` empty; a direct swap would hand it this
        // column's old texts.
        TextColumn taken(std::move(other));
        swap(taken);
    }
    return *this;
}

// Swapping deques moves no element, so the views in either index stay on
// the texts they were made from.
void TextColumn::swap(TextColumn& other) noexcept {
    codes_.swap(other.codes_);
    texts_.swap(other.texts_);
    index_.swap(other.index_);
}

const std::string& TextColumn::at(std::size_t i) const {
    if (i >= codes_.size())
        throw std::out_of_range("Text column entry " + std::to_string(i) + " of " + std::to_string(codes_.size()) +
                                ".");
    return (*this)[i];
}

std::uint32_t TextColumn::code_of(std::string_view text) {
    // Branches come in runs of one kind and one copper item: the last
    // entry's text is the likeliest, and cheaper to compare than to hash.
    if (!codes_.empty() && texts_[codes_.back()] == text) return codes_.back();
    auto found = index_.find(text);
    if (found != index_.end()) return found->second;
    if (texts_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Text column holds too many distinct texts.");
    // A new text's code is its position in texts_, so it is taken before the text is added.
    const auto code = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key must view the stored text, not `text`, whose characters belong to the caller and may
    // go away.
    index_.emplace(texts_.back(), code);
    return code;
}

void TextColumn::push_back(std::string_view text) { codes_.push_back(code_of(text)); }

void TextColumn::set(std::size_t i, std::string_view text) {
    // Only this entry's code changes. With a, b, a held as 0, 1, 0, setting entry 0 to c gives 2,
    // 1, 0, and entry 2 still reads a.
    const std::uint32_t code = code_of(text);
    codes_.at(i) = code;
}

void TextColumn::assign(std::size_t count, std::string_view text) {
    const std::string kept(text);  // `text` may be one of the texts cleared here
    clear();
    codes_.assign(count, code_of(kept));
}

void TextColumn::clear() {
    codes_.clear();
    // The keys view the texts cleared below, so both go together and numbering restarts at 0.
    index_.clear();
    texts_.clear();
}

void TextColumn::append(const TextColumn& other) {
    if (&other == this) {
        // The count is fixed first because the loop lengthens codes_. The table is shared, so no
        // code needs translating.
        const std::size_t count = codes_.size();
        codes_.reserve(2 * count);
        for (std::size_t k = 0; k < count; ++k) codes_.push_back(codes_[k]);
        return;
    }
    // Translates the other column's codes to this one's, looking up each distinct text once rather
    // than once per entry. With a, b here and b, c there, mapped is 1, 2, so codes 0, 1, 0 are
    // appended as 1, 2, 1.
    std::vector<std::uint32_t> mapped(other.texts_.size());
    for (std::size_t k = 0; k < other.texts_.size(); ++k) mapped[k] = code_of(other.texts_[k]);
    codes_.reserve(codes_.size() + other.codes_.size());
    for (std::uint32_t code : other.codes_) codes_.push_back(mapped[code]);
}

bool TextColumn::operator==(const TextColumn& other) const {
    if (size() != other.size()) return false;
    for (std::size_t k = 0; k < size(); ++k)
        if ((*this)[k] != other[k]) return false;
    return true;
}

RealArray Results::values(DisplayMode mode) const {
    switch (mode) {
        case DisplayMode::Voltage: return voltage;
        case DisplayMode::VoltageDrop: return voltage_drops(*this, rise_net.empty() ? nullptr : &rise_net);
        case DisplayMode::Current: return cell_current;
        case DisplayMode::CurrentDensity: return cell_density;
        case DisplayMode::PowerLoss: return cell_loss;
        case DisplayMode::ViaCurrent: break;
    }
    throw LookupError("Unknown display mode " + repr(text_of(mode)) + ".");
}

RealArray island_references(const std::vector<std::int64_t>& island, const std::vector<std::int64_t>& source_nodes,
                            const std::vector<double>& source_voltages, unsigned threads) {
    std::unordered_map<std::int64_t, double> anchored;  // island label -> reference
    // Each source node must be a valid index into `island`. Two sources of 5.0 V and 4.9 V on one
    // island leave it at 5.0 V.
    for (std::size_t k = 0; k < source_nodes.size() && k < source_voltages.size(); ++k)
        anchored.emplace(island[static_cast<std::size_t>(source_nodes[k])], source_voltages[k]);  // first one stays
    RealArray out(static_cast<Eigen::Index>(island.size()));
    // The spans share the map without a lock because they only read it, and each writes its own
    // entries of `out`.
    for_each_span(island.size(), std::size_t{1} << 15, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            auto found = anchored.find(island[i]);
            out[static_cast<Eigen::Index>(i)] = found != anchored.end() ? found->second : NaN;
        }
    });
    return out;
}

double drop_reference_at(const Results& results, std::int64_t i) {
    // An empty drop_reference fails the range test too, so one condition covers both fallbacks.
    return i >= 0 && i < results.drop_reference.size() ? results.drop_reference[i] : results.reference_voltage;
}

double contact_reference(const Results& results, const std::string& contact, const std::string* rail) {
    if (!results.network) return NaN;
    const Network& net = *results.network;
    const std::map<std::string, std::int64_t>* nodes = &net.contact_nodes;
    if (rail) {
        // An unknown rail falls back to the merged map, but a known rail that lacks the contact
        // gives NaN, not another rail's pad.
        auto own = net.rail_contact_nodes.find(*rail);
        if (own != net.rail_contact_nodes.end()) nodes = &own->second;
    }
    auto found = nodes->find(contact);
    if (found == nodes->end() || found->second < 0 || found->second >= static_cast<std::int64_t>(net.cells.size()))
        return NaN;
    return drop_reference_at(results, found->second);
}

RealArray cell_drops(const std::vector<Cell>& cells, const RealArray& voltage, const RealArray& references,
                     const std::string* rise_net) {
    RealArray out = references - voltage;
    // With a 5 V reference, a cell at 4.9 V drops 0.1 V, while return copper at 0.02 V gives 0.02
    // V, not 4.98 V.
    if (rise_net)
        for (Eigen::Index i = 0; i < out.size() && i < static_cast<Eigen::Index>(cells.size()); ++i)
            if (cells[static_cast<std::size_t>(i)].net == *rise_net) out[i] = voltage[i];
    for (Eigen::Index i = 0; i < out.size(); ++i)
        if (std::isnan(voltage[i])) out[i] = NaN;
    return out;
}

namespace {
RealArray references_of(const Results& results) {
    if (results.drop_reference.size() > 0) return results.drop_reference;
    return RealArray::Constant(results.voltage.size(), results.reference_voltage);
}
}  // namespace

RealArray voltage_drops(const Results& results, const std::string* rise_net) {
    static const std::vector<Cell> no_cells;
    return cell_drops(results.network ? results.network->cells : no_cells, results.voltage, references_of(results),
                      rise_net);
}

const std::string* rise_net_of(const SimulationConfig* config) {
    // The pointer leads into `config`, which must outlive its use.
    return config && !config->ideal_ground ? &config->return_net : nullptr;
}

DropExtremes drop_extremes(const RealArray& drops, const RealArray& references, double limit_percent) {
    DropExtremes out{NaN, NaN, NaN};
    for (Eigen::Index i = 0; i < drops.size(); ++i) {
        const double drop = drops[i];
        if (!std::isfinite(drop)) continue;
        // Negated so that the first finite drop replaces the initial NaN, with which every
        // comparison is false.
        if (!(drop <= out.max_drop)) out.max_drop = drop;
        const double magnitude = std::abs(references[i]);
        // A zero or NaN reference has no percentage, yet its drop still counts towards max_drop.
        if (magnitude > 0.0) {
            const double percent = 100.0 * drop / magnitude;
            if (!(percent <= out.max_percent)) out.max_percent = percent;
        }
        // At a 2% limit, a 5 V island allows 0.1 V, so 0.12 V counts and 0.08 V does not.
        if (drop > magnitude * limit_percent / 100.0 && !(drop <= out.worst_excess)) out.worst_excess = drop;
    }
    return out;
}

std::string drop_warning(double worst_excess, double limit_percent) {
    return "Maximum voltage drop " + fmt_g(worst_excess * 1000.0, 6) + " mV exceeds the configured " +
           fmt_g(limit_percent, 6) + "% warning limit.";
}

}  // namespace ostrilo
