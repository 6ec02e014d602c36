// The set-up document and the project document: where they live beside a
// board, how they are read and checked, and how they are written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "kicad/pcbnew.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/persistence/utf8.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace fs = std::filesystem;

using document::Value;
using Kind = Value::Kind;

// Maps a board path to the path of its document; loaders and savers both go through here, so they
// agree on the place. "w/a.kicad_pcb" gives "w/a.kitrel.json", "w/a.step" gives
// "w/a.step.kitrel.json", and a path that already ends in .json comes back as it is. A result
// therefore maps to itself when passed in again.
fs::path sidecar_path(const fs::path& input) {
    fs::path path = input;
    // "folder/" names the folder itself.
    while (path.has_parent_path() && path.filename().empty() && path != path.root_path()) path = path.parent_path();
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string stem = name, ext;
    // A dot that opens or ends the name starts no extension: ".json" is a whole name and becomes
    // ".json.kitrel.json".
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string lower = ext;
    // Only A to Z are lowered, whatever the locale, and only for the comparisons below: "A.JSON"
    // is returned with its own spelling.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == ".json") return path;
    // Only the board extension is dropped. Other names keep theirs, so "a.step" and "a.kicad_pcb"
    // in one folder get different documents.
    const std::string file = lower == ".kicad_pcb" ? stem + ".kitrel.json" : name + ".kitrel.json";
    return path.parent_path() / file;
}

namespace {

// The error number comes in as an argument because a caller that closes a descriptor first must
// save errno before close can change it.
[[noreturn]] void throw_os(int err, const fs::path& path) {
    throw OSError(os_error_text(err, path.string()));
}

// The members that both document forms begin with. read_document checks the schema version and the
// units again on loading, so the "SI" here and the one compared there must stay the same.
Value header(int schema) {
    Value doc = Value::object();
    doc.add("schema_version", Value::of(schema));
    doc.add("application", Value::of(APP_NAME));
    doc.add("application_version", Value::of(VERSION));
    doc.add("units", Value::of("SI"));
    return doc;
}

// An absent view and an empty one are written alike, as an empty object, so a saved document has
// the member in either case.
Value stored_view(const std::optional<Json>& view) {
    if (!view || view->empty()) return Value::object();
    return document::from_json(*view);
}

// Only a regular file (or a link to one) is read, and the open never blocks:
// a named pipe would hang the run, a device would never end. The type is
// checked before the open and again on what was opened.
std::string read_file(const fs::path& path) {
    // Returns the exception instead of throwing it, so that the descriptor can be closed first
    // where one is open. With no name for the kind, the sentence shrinks to "it is not a regular
    // file."
    const auto refuse = [&](mode_t mode) {
        const std::string kind = kicad::FileKind(mode);
        return OSError("Cannot read " + repr(path.string()) + ": it is " + (kind.empty() ? "" : kind + ", ") +
                       "not a regular file.");
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_os(errno, path);
    if (!S_ISREG(st.st_mode)) throw refuse(st.st_mode);
    // The path may have come to name something else since the stat. O_NONBLOCK keeps the open of a
    // pipe without a writer from waiting, O_NOCTTY keeps a terminal from becoming the controlling
    // one, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw_os(errno, path);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (!S_ISREG(st.st_mode)) throw refuse(st.st_mode);
        throw_os(err, path);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        // One read may return less than the buffer holds, so only a count of zero means the end of
        // the file. A read interrupted by a signal is tried again.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw_os(err, path);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Spells a refused value for an error message. A missing member and a JSON null both read "None",
// and containers are shortened so that the sentence stays short.
std::string shown(const Value* v) {
    if (v == nullptr) return "None";
    switch (v->kind) {
        case Kind::Null: return "None";
        case Kind::Boolean: return v->boolean ? "True" : "False";
        // For a big integer the integer field holds 0, so the digits kept from the document are
        // shown instead.
        case Kind::Integer: return v->big ? v->text : std::to_string(v->integer);
        case Kind::Real: return real_repr(v->real);
        case Kind::Text: return repr(v->text);
        case Kind::List: return "[...]";
        case Kind::Object: return "{...}";
    }
    return "None";
}

// The reader and first checker shared by the loaders.
Value read_document(const fs::path& path) {
    // The path goes through sidecar_path, so a caller may pass the board or the document itself.
    std::string bytes = read_file(sidecar_path(path));
    // A UTF-8 byte order mark is dropped, since the parser would refuse it as the start of a
    // value. On input shorter than three bytes the comparison simply fails.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    // This must come before the parse: the parser copies bytes above ASCII into strings without
    // looking at them.
    if (const std::string fault = document::utf8_fault(bytes); !fault.empty())
        throw ValueError("Invalid simulation JSON: " + fault);
    Value doc = document::parse(bytes);
    if (doc.kind != Kind::Object) throw ValueError("Simulation sidecar must be a JSON object.");
    const Value* version = doc.find("schema_version");
    // Both the single set-up form and the project form, version 2, pass. The big flag has to be
    // tested because such a number has integer 0. A version written as 2.0 is a real and is
    // refused.
    const bool supported = version && version->kind == Kind::Integer && !version->big &&
                           (version->integer == SCHEMA_VERSION || version->integer == 2);
    if (!supported)
        throw ValueError("Unsupported simulation schema version " + shown(version) + "; expected " +
                         std::to_string(SCHEMA_VERSION) + ".");
    // A document without units is accepted; one that names them must say exactly "SI".
    if (const Value* units = doc.find("units"); units && !(units->kind == Kind::Text && units->text == "SI"))
        throw ValueError("Simulation values must use SI units.");
    if (const Value* view = doc.find("visualization")) {
        if (view->kind != Kind::Object) throw ValueError("visualization must be an object.");
        document::validate_json(*view);
    }
    return doc;
}

// Call it only on a document that read_document returned: the member is then known to exist and to
// be one of the two supported numbers, so neither the pointer nor the cast needs a check.
int schema_of(const Value& doc) { return static_cast<int>(doc.find("schema_version")->integer); }

// Turns either form into a project. A single set-up becomes a project of one simulation under a
// fixed name, which is also the selected one, so load_project's callers need not tell the forms
// apart.
Project project_of(const Value& doc) {
    Project project;
    if (schema_of(doc) == SCHEMA_VERSION) {
        const Value* config = doc.find("config");
        if (config == nullptr) throw LookupError("'config'");
        const Value* view = doc.find("visualization");
        project.simulations.emplace_back(
            SINGLE_SIMULATION_NAME,
            Simulation{document::config_from_dict(*config), view ? document::to_json(*view) : Json::object()});
        project.selected = SINGLE_SIMULATION_NAME;
        return project;
    }
    const Value* sims = doc.find("simulations");
    if (sims == nullptr || sims->kind != Kind::Object || sims->members.empty())
        throw ValueError("Project simulations must be a nonempty object.");
    for (const auto& [name, entry] : sims->members) {
        // The name check takes a document value, so the member name is wrapped in one for the
        // call.
        const Value key = Value::of(name);
        document::text(&key, "Simulation name");
        if (entry.kind != Kind::Object) throw ValueError("Each simulation must be an object.");
        const Value empty = Value::object();
        const Value* view = entry.find("visualization");
        if (view == nullptr) view = &empty;
        document::validate_json(*view);
        if (view->kind != Kind::Object) throw ValueError("Visualization must be an object.");
        const Value* config = entry.find("config");
        // A missing config is handed on as a null value, which leaves its refusal to
        // config_from_dict.
        const Value none;
        SimulationConfig setup = document::config_from_dict(config ? *config : none);
        project.simulations.emplace_back(name, Simulation{std::move(setup), document::to_json(*view)});
    }
    const Value* selected = doc.find("selected");
    // A list or an object here gets its own exception type; other wrong values fall through to the
    // ValueError below.
    if (selected && selected->kind == Kind::List) throw TypeMismatch("unhashable type: 'list'");
    if (selected && selected->kind == Kind::Object) throw TypeMismatch("unhashable type: 'dict'");
    const auto named = [&](const std::string& n) {
        return std::any_of(project.simulations.begin(), project.simulations.end(),
                           [&](const auto& s) { return s.first == n; });
    };
    if (!selected || selected->kind != Kind::Text || !named(selected->text))
        throw ValueError("Selected simulation is absent from the project.");
    project.selected = selected->text;
    return project;
}

// The project must hold at least one simulation, because the fallback takes the first. The
// reference points into the project and lasts no longer than it does.
const Simulation& selected_of(const Project& project) {
    for (const auto& entry : project.simulations)
        if (entry.first == project.selected) return entry.second;
    return project.simulations.front().second;
}

}  // namespace

fs::path save_config(const fs::path& path, const SimulationConfig& config, const std::optional<Json>& visualization,
                     const outfile::Seams& seams) {
    Value fields = document::config_field_map(config);
    // The fields are read back as a loader would read them and the result is dropped: a set-up
    // that loading would refuse throws here, before the file is touched.
    document::config_from_dict(fields);
    if (visualization && !visualization->is_object()) throw ValueError("visualization must be an object.");
    if (visualization) document::validate_json(*visualization);
    Value doc = header(SCHEMA_VERSION);
    doc.add("config", std::move(fields));
    doc.add("visualization", stored_view(visualization));
    const fs::path destination = sidecar_path(path);
    // The whole text is built before the replacement starts, so a value that dump refuses leaves
    // the existing document as it was.
    outfile::replace_file(destination, document::dump(doc, false), seams);
    return destination;
}

// Writes the project form. Each simulation passes the checks that loading applies, and the file is
// replaced only after the last one has passed.
fs::path save_project(const fs::path& path, const Simulations& simulations, const std::string& selected,
                      const outfile::Seams& seams) {
    if (simulations.empty()) throw ValueError("A project needs at least one named simulation.");
    Value entries = Value::object();
    for (const auto& [name, simulation] : simulations) {
        const Value key = Value::of(name);
        document::text(&key, "Simulation name");
        // The list can hold a name twice, but a JSON object read back keeps only the last member
        // of that name, so one simulation would be lost.
        if (entries.find(name) != nullptr)
            throw ValueError("Simulation name " + repr(name) + " is used more than once.");
        Value fields = document::config_field_map(simulation.config);
        document::config_from_dict(fields);
        if (simulation.visualization) document::validate_json(*simulation.visualization);
        if (simulation.visualization && !simulation.visualization->is_object())
            throw ValueError("Visualization must be an object.");
        Value entry = Value::object();
        entry.add("config", std::move(fields));
        entry.add("visualization", stored_view(simulation.visualization));
        entries.add(name, std::move(entry));
    }
    // An empty selection means the first simulation; the check above made sure that there is one.
    const std::string chosen = selected.empty() ? simulations.front().first : selected;
    const Value* pick = entries.find(chosen);
    if (pick == nullptr) throw ValueError("Selected simulation is absent from the project.");
    Value doc = header(2);
    doc.add("selected", Value::of(chosen));
    // The selected simulation is also stored at the top level. pick points into entries, so both
    // copies must be made before entries is moved away. Loading a version 2 document takes its
    // set-ups from "simulations", not from these copies.
    Value config_copy = *pick->find("config");
    Value view_copy = *pick->find("visualization");
    doc.add("simulations", std::move(entries));
    doc.add("config", std::move(config_copy));
    doc.add("visualization", std::move(view_copy));
    const fs::path destination = sidecar_path(path);
    outfile::replace_file(destination, document::dump(doc, false), seams);
    return destination;
}

Project load_project(const fs::path& path) { return project_of(read_document(path)); }

SimulationConfig load_config(const fs::path& path) {
    const Value doc = read_document(path);
    // The temporary project lives until the return value has been copied out of it. All
    // simulations are read on the way, so a fault in one that is not selected also stops the load.
    if (schema_of(doc) == 2) return selected_of(project_of(doc)).config;
    const Value* config = doc.find("config");
    return document::config_from_dict(config ? *config : Value());
}

Json load_visualization(const fs::path& path) {
    const Value doc = read_document(path);
    if (schema_of(doc) == 2) return *selected_of(project_of(doc)).visualization;
    const Value* config = doc.find("config");
    // The set-up is read only for its checks: a view is not handed out from a document whose
    // set-up would be refused.
    document::config_from_dict(config ? *config : Value());
    const Value* view = doc.find("visualization");
    return view ? document::to_json(*view) : Json::object();
}

}  // namespace ostrilo
