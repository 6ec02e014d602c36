// What the set-up pane shows, as plain text: the sixteen numeric fields with
// their labels and unit scales, the accuracy presets, the analysis
// assumptions, the source and load list lines and the contact items of the
// terminal dialog. No toolkit header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// One numeric field of the set-up pane: the set-up key, the label above the
// field and the factor from the stored SI value to the shown unit.
struct FieldSpec {
    const char* key;
    const char* label;
    double scale;
    std::variant<double SimulationConfig::*, std::int64_t SimulationConfig::*> member;
};

// The sixteen fields, in the order the pane shows them.
const std::vector<FieldSpec>& field_specs();

// The record's value of a field, as a double (whole-number fields too).
double field_value(const SimulationConfig& config, const FieldSpec& spec);

// The text a field shows for a record: value * scale in ".9g" form.
std::string field_text(const SimulationConfig& config, const FieldSpec& spec);

// Reads a field's text into `config`. A text equal to `shown` (what the field
// was given for this record) keeps the record's exact value, which ".9g" and
// the unit scale would otherwise round; a new text is parsed and divided by
// the scale. ValueError "<label> must be numeric." / "... must be finite." /
// "... must be an integer." for the whole-number fields.
void read_field(SimulationConfig& config, const FieldSpec& spec, const std::string& text,
                const std::optional<std::string>& shown);

// Accuracy presets: the entry a mesh size shows ("Fast" 0.001, "Normal"
// 0.0005, "Fine" 0.0002, exact equality; else "Custom"), and the mesh-field
// text (millimetres) an entry writes ("1", "0.5", "0.2"; none for "Custom").
inline const std::vector<std::string> ACCURACY_ENTRIES = {"Fast", "Normal", "Fine", "Custom"};
std::string accuracy_entry(double mesh_size);
std::optional<std::string> accuracy_mesh_text(const std::string& entry);

// The eight lines of the analysis assumptions: K of N copper layers with a
// known stack-up thickness, the three field texts as typed, the ground model.
std::string assumptions_text(const BoardData& board, const std::string& copper_text, const std::string& plating_text,
                             const std::string& temperature_text, bool ideal_ground);

// Contact id -> label (the later of two equal ids wins).
std::map<std::string, std::string> contact_names(const BoardData& board);
// "J1.1 · 5 V · 25 mΩ" or "J1.1 · 5 V · IDEAL".
std::string source_line(const Source& source, const std::map<std::string, std::string>& names);
// "U2.1 · 2 A", "· 2.5 Ω" or "· 10 W" by the load's kind.
std::string load_line(const Load& load, const std::map<std::string, std::string>& names);

// A power-net contact in the terminal dialog: "J1.1  (5.00, 7.25 mm)".
std::string contact_item(const Contact& contact);
// A contact the selected net does not hold, kept selectable: "<id> (not on selected net)".
std::string foreign_contact_item(const std::string& id);

}  // namespace ostrilo::gui
