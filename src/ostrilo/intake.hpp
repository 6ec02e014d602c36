// Board input: a KiCad board (a file read by our KiCad reader, in this process
// or in an isolated child process) becomes one BoardData snapshot with its
// layers and saved stack-up, copper polygons, barrels, contacts, outline, nets,
// warnings and context items.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/geom.hpp"
#include "ostrilo/snapshot.hpp"

namespace kicad {
class BOARD;
class SHAPE_POLY_SET;
class SHAPE_LINE_CHAIN;
}  // namespace kicad

namespace ostrilo {

// Metres per KiCad internal unit.
inline constexpr double IU_TO_M = 1e-9;
// Largest deviation allowed when curved copper becomes polygons (5000 units).
inline constexpr double CURVE_ERROR_M = 5e-6;

// --- polygon conversion ---------------------------------------------------------

// The points of one chain in metres, in chain order, first point not repeated.
std::vector<Pt> ring(const kicad::SHAPE_LINE_CHAIN& chain);
// One polygonal geometry in metres for a KiCad polygon set: the union of its
// outlines (invalid ones repaired, degenerate ones dropped), or an empty
// geometry collection when nothing polygonal remains. The set is not changed.
Geom polyset_to_geometry(const kicad::SHAPE_POLY_SET& polyset);
// The polygon members of any geometry, depth first; empty members included.
std::vector<Geom> polygon_parts(const Geom& geometry);
// "GEOMETRYCOLLECTION EMPTY": the shape of copper that has no fill at all.
Geom make_empty_collection();

// --- saved stack-up ---------------------------------------------------------------

// A node of an s-expression: an atom (text, never converted) or a list.
struct SExpr {
    bool is_list = false;
    std::string atom;
    std::vector<SExpr> items;
    bool operator==(const SExpr&) const = default;
};

// The one list that makes up `text`. Throws ValueError "Unbalanced
// S-expression", "Atom outside S-expression" or "Incomplete S-expression".
SExpr parse_sexpr(std::string_view text);
// First element of `node` (its head included) that is a non-empty list whose
// first element is the atom `key`; nullptr when there is none.
const SExpr* sexpr_child(const SExpr& node, std::string_view key);

struct StackupLayer {
    double thickness = 0.0;       // m, above zero
    std::optional<double> depth;  // m from the top of the stack-up to the mid-plane
    bool operator==(const StackupLayer&) const = default;
};
// Copper layer name of the saved stack-up ("F.Cu", "In1.Cu" ...) -> values.
using Stackup = std::map<std::string, StackupLayer>;

// Thickness and mid-plane depth of every copper layer the saved stack-up of
// the board file lists. An unreadable file (or one that is no regular file)
// throws OSError; a file that is not UTF-8, a malformed s-expression, a
// missing, non-atom or non-numeric layer name or thickness throws ValueError.
// A file without stack-up gives an empty map.
Stackup read_saved_stackup(const std::string& path);
// The same from the text of a board file already read.
Stackup saved_stackup_of_text(std::string_view text);

// --- board reading -----------------------------------------------------------------

// Metadata key set to true on a copper item whose copper lies wholly outside
// the board outline (its polygon is then empty); meshing leaves such items out
// with a warning instead of rejecting their net.
inline constexpr const char* OUTSIDE_OUTLINE_KEY = "outside_outline";
// Metadata key set to true on a copper item whose copper lies wholly inside
// drilled holes (a short stub inside a via, a land no wider than its drill):
// its polygon is empty, the barrel carries its current, and meshing leaves
// it out the same way.
inline constexpr const char* INSIDE_HOLE_KEY = "inside_hole";
// Metadata key set to true on a zone layer that KiCad filled and that holds no
// filled polygon: the fill is current and simply empty. The item is still
// "unfilled" (it has no fill), but no refill can change it, so the board gives
// no refill sentence for it and meshing leaves it out with a warning.
inline constexpr const char* FILLED_EMPTY_KEY = "filled_empty";
// Metadata keys every zone layer carries: true when KiCad reports its fill out
// of date, and true when it holds no filled copper. Either one stops a net
// that holds the zone, since its copper on screen would not be the board's.
inline constexpr const char* STALE_KEY = "stale";
inline constexpr const char* UNFILLED_KEY = "unfilled";

// Ids of zones (the `m_Uuid` text of each) whose fill KiCad reports out of
// date; the reader marks every layer of them "stale".
using ZoneIds = std::set<std::string>;

// The snapshot of one loaded board. `saved_file_snapshot` is true when the
// board was just loaded from its file, which makes the note that depths come
// from the saved stack-up pointless. Errors of the reader or the geometry
// layer end the read; a bad saved stack-up and a bad outline only warn. The
// copper is prepared on thread_count(threads) threads; the snapshot is the
// same whatever the number.
BoardData read_board(const kicad::BOARD& board, bool saved_file_snapshot = false, const ZoneIds& stale_zones = {},
                     unsigned threads = 0);

// Loads `path` (made absolute and resolved) with the KiCad reader in this
// process and reads it; the file is read once, and its geometry and saved
// stack-up come from the same bytes. The reader's kicad::Error passes
// through unchanged. `threads` as read_board takes it.
BoardData read_board_file(const std::string& path, const ZoneIds& stale_zones = {}, unsigned threads = 0);

// --- snapshot file -------------------------------------------------------------------

inline constexpr const char* SNAPSHOT_FILE_NAME = "board.snapshot";
inline constexpr const char* TEMP_FOLDER_PREFIX = "brastoke_pdn_";
inline constexpr const char* INVALID_SNAPSHOT_MESSAGE = "Board extractor returned an invalid snapshot.";

// Versioned binary form of a snapshot (magic, version, length, checksum,
// length-prefixed fields, geometries as WKB). decode_snapshot(encode_snapshot(b))
// == b for every snapshot; any other input throws RuntimeError
// INVALID_SNAPSHOT_MESSAGE.
std::string encode_snapshot(const BoardData& board);
BoardData decode_snapshot(std::string_view bytes);
// File forms of the two; an unreadable or unwritable file throws OSError.
void write_snapshot_file(const std::string& path, const BoardData& board);
BoardData read_snapshot_file(const std::string& path);

// --- isolated read ---------------------------------------------------------------------

struct IsolatedReadSettings {
    // Child program, an absolute path; empty: "ostrilo-imprint" beside the
    // running program.
    std::string program;
    // The child is killed and the read fails after this many seconds.
    double timeout_seconds = 300.0;
    // Folder in which the private temporary folder is made; empty: the
    // system's folder for temporary files (TMPDIR, an empty one counting as
    // unset, else /tmp).
    std::string temp_root;
    // Zones to read as stale, handed to the child after STALE_ZONES_OPTION.
    ZoneIds stale_zones;
};

// The child's optional last argument: "--stale-zones=" and the ids joined by
// commas.
inline constexpr const char* STALE_ZONES_OPTION = "--stale-zones=";
std::string stale_zones_argument(const ZoneIds& zones);
// The ids of such an argument (none for an empty list); nullopt when `argument`
// is not one.
std::optional<ZoneIds> parse_stale_zones_argument(std::string_view argument);

// The child outlived its time-out and was killed.
class BoardReadTimeout : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* type_name() const noexcept override { return "TimeoutError"; }
};

// Absolute path of "ostrilo-imprint" in the folder of the running program.
std::string imprint_program_path();

// Reads the board file in a child process ("<program> BOARD SNAPSHOT", no
// shell; the stale-zone argument follows when there are stale zones) and
// returns the snapshot it wrote into a private temporary folder, which is
// removed in every case. The child runs in its own process group,
// its error output comes back through a pipe, and it is killed when the
// calling thread ends (the process killed outright included). Failures:
// RuntimeError "KiCad board extraction failed: " + the child's trimmed error
// output when it ends unsuccessfully, followed by "The board extractor was
// killed by signal 11 (SIGSEGV, Segmentation fault)." when a signal ended it;
// BoardReadTimeout after the time-out; OSError when the child cannot be
// started or wrote no snapshot; RuntimeError INVALID_SNAPSHOT_MESSAGE for a
// damaged or foreign snapshot.
BoardData read_board_file_isolated(const std::string& path, const IsolatedReadSettings& settings = {});

// For a handler of SIGINT or SIGTERM that then ends the process
// (async-signal-safe): sends `signal` to the process group of the child of
// every isolated read in progress, kills the group after a second or once
// the child has ended, reaps the child and removes the read's private folder.
void end_isolated_reads(int signal) noexcept;

}  // namespace ostrilo
