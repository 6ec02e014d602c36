// The HTML report with captured board images: which images a report gets,
// under which names, and the export itself, which writes them all or none.
// The captures are rendered into a private folder under their final names
// (the report names each image), the report is written from them, and only
// then are the images renamed into place beside it, together, replacing any
// older ones. No toolkit header: the window hands in its capture and the
// report writer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/viewer/state.hpp"
#include "ostrilo/reports.hpp"

namespace ostrilo::gui {

// One captured image: its caption, the viewer state it is taken in and its
// file beside the report.
struct CaptureStep {
    std::string caption;
    DisplayMode mode;
    std::string rail;
    std::filesystem::path file;
};

// The four result maps (Voltage, Voltage Drop, Current Density, Power Loss)
// and, for a finite return network, the ground rise of the return rail, as
// <stem>_voltage.png and so on in the report's folder (<stem> the report's
// name without its last extension).
std::vector<CaptureStep> capture_plan(const std::filesystem::path& report, bool finite_return);

// Every file an export to `report` writes, the report first: what the
// overwrite question must cover.
std::vector<std::string> report_files(const std::string& report, bool finite_return);

// Renders one step into the given PNG path (not the final one).
using CaptureFn = std::function<void(const CaptureStep& step, const std::filesystem::path& png)>;
// Writes the report at `report` embedding `images`.
using ReportFn = std::function<void(const std::filesystem::path& report, const ReportImages& images)>;

// Runs the captures in plan order, writes the report, then puts the images
// in place. A failure anywhere leaves no new image, no leftover temporary
// and the older images as they were; it is raised to the caller.
void export_with_captures(const std::filesystem::path& report, const std::vector<CaptureStep>& plan,
                          const CaptureFn& capture, const ReportFn& write);

}  // namespace ostrilo::gui
