// The set-up document (one set-up with its view state, schema version 1) and
// the project document (named simulations with their view states and the
// selected one, schema version 2).
//
// Both are read strictly: nothing is built from a document before its values
// have been checked, and every refusal is one sentence naming the document key
// or an indexed path (sources[0].voltage). The same checks run on what is
// about to be written, so a document that could not be read back is never
// written. Writes replace the document atomically: a reader never sees half
// a document, and a failed save leaves the previous one whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/json.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/setup.hpp"

namespace ostrilo {

// The schema version of the set-up document; project documents are version 2.
inline constexpr int SCHEMA_VERSION = 1;
// The name under which a set-up document is presented as a project.
inline constexpr const char* SINGLE_SIMULATION_NAME = "Simulation 1";

// The document file for `path`: a board file board.kicad_pcb (extension in any
// case) names board.kitrel.json beside it, a .json path is itself, and any
// other name gets ".kitrel.json" appended (board.txt -> board.txt.kitrel.json).
// Touches no file.
std::filesystem::path sidecar_path(const std::filesystem::path& path);

// One named simulation: its set-up and its view state (a JSON object, or none).
struct Simulation {
    SimulationConfig config;
    std::optional<Json> visualization;
};
// Named simulations in the order they are shown and written.
using Simulations = std::vector<std::pair<std::string, Simulation>>;

struct Project {
    Simulations simulations;  // every view state present (an object, {} when the file had none)
    std::string selected;
};

// Writes the set-up document of one set-up and an optional view state (a JSON
// object) to sidecar_path(path); returns that path. The document replaces the
// file through outfile::replace_file, under `seams`.
std::filesystem::path save_config(const std::filesystem::path& path, const SimulationConfig& config,
                                  const std::optional<Json>& visualization = std::nullopt,
                                  const outfile::Seams& seams = {});

// Writes a project document; an empty `selected` selects the first simulation.
// Names must be non-blank and distinct. Returns the path written.
std::filesystem::path save_project(const std::filesystem::path& path, const Simulations& simulations,
                                   const std::string& selected = "", const outfile::Seams& seams = {});

// Reads a project document, or a set-up document as the one simulation
// "Simulation 1".
Project load_project(const std::filesystem::path& path);
// The set-up of a set-up document, or of the selected simulation of a project.
SimulationConfig load_config(const std::filesystem::path& path);
// The view state of a set-up document, or of the selected simulation of a
// project; {} when the document has none.
Json load_visualization(const std::filesystem::path& path);

// Raised where a value of the wrong kind is used as a name (an array or an
// object as the selected simulation).
class TypeMismatch : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "TypeError"; }
};

// --- the document layer underneath, for its tests and for the command line ----------

namespace document {

// A value of a document as read: booleans are never numbers, integers and
// reals stay apart, object members keep their order. An integer literal
// outside the 64-bit range stays an integer (`big`): `real` then holds its
// value as a double (infinite beyond the double range) and `text` its digits.
struct Value {
    enum class Kind { Null, Boolean, Integer, Real, Text, List, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    bool big = false;
    double real = 0.0;
    std::string text;
    std::vector<Value> list;
    std::vector<std::pair<std::string, Value>> members;

    static Value null() { return {}; }
    static Value of(bool b);
    static Value of(std::int64_t i);
    static Value of(int i) { return of(static_cast<std::int64_t>(i)); }
    static Value of(double d);
    static Value of(std::string s);
    static Value of(const char* s) { return of(std::string(s)); }
    static Value array();
    static Value object();

    bool is_number() const { return kind == Kind::Integer || kind == Kind::Real; }
    // Member lookup; nullptr when absent.
    const Value* find(std::string_view key) const;
    // Appends a member (no check for an existing key).
    Value& add(std::string key, Value value);
};

// Deepest nesting the reader accepts in a whole document; deeper text is
// refused as invalid JSON instead of exhausting memory or the stack.
inline constexpr std::size_t MAX_PARSE_DEPTH = 512;

// Parses JSON text without recursion. NaN, Infinity and -Infinity are refused
// where they stand with "Nonfinite JSON constant <c> is not allowed."; any
// other fault with "Invalid simulation JSON: " and a description with its
// line, column and character position. A repeated member name keeps its first
// position and takes the later value.
Value parse(std::string_view text);

// JSON text with two spaces of indentation per level, ": " after member
// names, one line per member and element, {} and [] for empty containers,
// shortest round-trip reals (always with a fraction or an exponent) and a
// final line feed. With `ascii` every non-ASCII character is a \u escape (two
// for characters beyond the basic plane); otherwise UTF-8 is written as it
// is. Refuses non-finite reals and text that is not UTF-8 (ValueError).
std::string dump(const Value& value, bool ascii);

// Conversions between the document tree and the program's JSON values. A big
// integer becomes a real; binary values cannot be converted (TypeMismatch).
Json to_json(const Value& value);
Value from_json(const Json& value);

// The checks of one item, each failing with `label` followed by a fixed
// ending: " must be a number.", " must be finite.", " must be greater than
// zero.", " must not be negative." ...
double number(const Value& value, const std::string& label, bool positive = false, bool nonnegative = false);
const std::string& text(const Value* value, const std::string& label);
// Fields a record may carry in a document: the set-up, a source, a load.
enum class Record { Config, Source, Load };
const Value& object(const Value& value, Record expected, const std::string& label);
// A view state: plain JSON at most 20 levels below its top, every number finite.
void validate_json(const Value& value, const std::string& label = "visualization");
void validate_json(const Json& value, const std::string& label = "visualization");

// The set-up object of a document as a checked set-up record.
SimulationConfig config_from_dict(const Value& raw);
// A set-up record as the set-up object that documents hold.
Value config_field_map(const SimulationConfig& config);

}  // namespace document
}  // namespace ostrilo
