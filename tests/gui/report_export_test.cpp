// The report's captured images: their names and order, and an export that
// writes the report and every image, or changes nothing on disk.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../track_board.hpp"
#include "gui/annex/report_export.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/outfile.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;

// Checks which images a report export captures and that the export lands as a whole or leaves the
// folder as it was. The first test compares capture_plan and report_files with exact paths. The
// fixture tests run export_with_captures in a folder of their own, with a capture callback that
// writes small images and a writer that calls export_html. They judge the outcome from the
// folder's listing, the bytes of the files and outfile::live_count, which has to be back at zero
// after a success as well as after a failure.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The smallest PNG a report accepts: the signature and a distinct tail.
std::string png(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + tag; }

// The image names come from the report path with its last extension removed: "/out/a.b.html" gives
// the stem "a.b", and "/out/summary", which has none, keeps its whole name. A finite return adds a
// fifth image at the end, so the first four keep their indexes.
TEST(CapturePlan, FourMapsAndTheGroundRiseForAFiniteReturn) {
    struct Case {
        const char* report;
        bool finite;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {"/out/board.html",
         false,
         {"/out/board_voltage.png", "/out/board_voltage_drop.png", "/out/board_current_density.png",
          "/out/board_power_loss.png"}},
        {"/out/board.html",
         true,
         {"/out/board_voltage.png", "/out/board_voltage_drop.png", "/out/board_current_density.png",
          "/out/board_power_loss.png", "/out/board_ground_rise.png"}},
        {"/out/summary",
         false,
         {"/out/summary_voltage.png", "/out/summary_voltage_drop.png", "/out/summary_current_density.png",
          "/out/summary_power_loss.png"}},
        {"/out/a.b.html",
         false,
         {"/out/a.b_voltage.png", "/out/a.b_voltage_drop.png", "/out/a.b_current_density.png",
          "/out/a.b_power_loss.png"}},
    };
    for (const Case& c : cases) {
        const auto plan = capture_plan(c.report, c.finite);
        std::vector<std::string> files;
        for (const auto& step : plan) files.push_back(step.file.string());
        EXPECT_EQ(files, c.files) << c.report;
        // report_files has to name the report first and then the images in plan order, so the
        // expected list is built in that order.
        std::vector<std::string> expected_all{c.report};
        expected_all.insert(expected_all.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(report_files(c.report, c.finite), expected_all) << c.report;
    }
    // The finite plan is needed here, because index 4 exists only with a finite return.
    const auto plan = capture_plan("/out/board.html", true);
    EXPECT_EQ(plan[0].caption, "Voltage");
    EXPECT_EQ(plan[2].mode, DisplayMode::CurrentDensity);
    EXPECT_EQ(plan[3].rail, "Power Rail");
    EXPECT_EQ(plan[4].caption, "Ground Return Rise");
    // The ground rise has no display mode of its own: it is the Voltage map taken on the return
    // rail, so rail and caption tell it from plan[0].
    EXPECT_EQ(plan[4].mode, DisplayMode::Voltage);
    EXPECT_EQ(plan[4].rail, "Return Rail");
}

class ReportExportTest : public ::testing::Test {
protected:
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder. Removing the folder first clears what an earlier process with the same id
    // may have left.
    void SetUp() override {
        folder = fs::temp_directory_path() / ("railvane-report-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        report = folder / "board.html";
        plan = capture_plan(report, false);
    }
    void TearDown() override { fs::remove_all(folder); }
    // Names in the folder: nothing hidden may be left over.
    std::vector<std::string> listing() const {
        // A directory iterator gives names in no set order, so they are sorted before any
        // comparison. It also returns names that start with a dot, so a leftover temporary file
        // would show.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The returned function keeps a pointer to the fixture and reads its board, config and result
    // when called, so it must not outlive the test.
    ReportFn real_writer() {
        return [this](const fs::path& path, const ReportImages& images) {
            export_html(path, track.board, track.config, *result, images);
        };
    }
    fs::path folder;
    fs::path report;
    std::vector<CaptureStep> plan;
    fixtures::TrackBoard track{1.0, 0.25, 2.0, true};
    // Initialised from track, so it has to stay declared after it.
    std::shared_ptr<Results> result = track.solved_shared();
};

TEST_F(ReportExportTest, ReportEmbedsEveryCaptureInOrderAndTheImagesLandBesideIt) {
    // An older image already stands under one of the final names, so the export has to replace a
    // file as well as create new ones.
    std::ofstream(folder / "board_voltage.png") << "old";
    std::vector<std::string> captured;
    export_with_captures(
        report, plan,
        [&](const CaptureStep& step, const fs::path& where) {
            captured.push_back(step.caption);
            EXPECT_NE(where, step.file);  // never the final name while the export can still fail
            // The path differs while the file name is the same, so the temporary image lies in
            // another folder than the final one.
            EXPECT_EQ(where.filename(), step.file.filename());
            std::ofstream(where, std::ios::binary) << png(step.caption);
        },
        real_writer());
    EXPECT_EQ(captured, (std::vector<std::string>{"Voltage", "Voltage Drop", "Current Density", "Power Loss"}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"board.html", "board_current_density.png", "board_power_loss.png",
                                                   "board_voltage.png", "board_voltage_drop.png"}));
    for (const auto& step : plan) EXPECT_EQ(slurp(step.file), png(step.caption)) << step.caption;
    // The figures name the images as they now lie beside the report, in plan order.
    const std::string html = slurp(report);
    // Each search starts where the last caption was found, so a caption that comes too early in
    // the page is not found and the order is checked too.
    std::size_t at = 0;
    for (const auto& step : plan) {
        const std::string caption = step.caption + " \xc2\xb7 " + step.file.filename().string();
        const std::size_t found = html.find(caption, at);
        ASSERT_NE(found, std::string::npos) << caption;
        at = found;
    }
    EXPECT_EQ(outfile::live_count(), 0);
}

TEST_F(ReportExportTest, AFailedCaptureOrReportLeavesTheOldFilesAndNothingElse) {
    std::ofstream(folder / "board_voltage.png") << "old voltage";
    std::ofstream(report) << "old report";
    // Two of the five final names exist beforehand, so a failed export has both old files to keep
    // and new ones to avoid.
    const auto before = listing();

    // The third capture fails.
    int calls = 0;
    EXPECT_THROW(export_with_captures(
                     report, plan,
                     [&](const CaptureStep& step, const fs::path& where) {
                         // The two captures before this one have already written their images, so
                         // the error comes with work to undo.
                         if (++calls == 3) throw OSError("Unable to save PCB capture");
                         std::ofstream(where, std::ios::binary) << png(step.caption);
                     },
                     real_writer()),
                 OSError);
    // The fourth capture is not tried once the third has failed.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(slurp(folder / "board_voltage.png"), "old voltage");
    EXPECT_EQ(slurp(report), "old report");

    // The report writer refuses an image that is not a PNG.
    EXPECT_THROW(export_with_captures(
                     report, plan,
                     [&](const CaptureStep& step, const fs::path& where) {
                         // PowerLoss is the last of the four steps and its capture itself
                         // succeeds, so this failure comes later than the one above: in the
                         // writer, with every image on disk.
                         std::ofstream(where, std::ios::binary)
                             << (step.mode == DisplayMode::PowerLoss ? std::string("GIF89a") : png(step.caption));
                     },
                     real_writer()),
                 ValueError);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(slurp(folder / "board_voltage.png"), "old voltage");
    EXPECT_EQ(slurp(report), "old report");
    EXPECT_EQ(outfile::live_count(), 0);
}

TEST_F(ReportExportTest, AnUnwritableFolderIsAnOperatingSystemError) {
    // Both callbacks do nothing, so the error has to come from the export itself when it meets the
    // missing parent folder.
    const fs::path missing = folder / "no-such-folder" / "board.html";
    EXPECT_THROW(export_with_captures(
                     missing, capture_plan(missing, true), [](const CaptureStep&, const fs::path&) {},
                     [](const fs::path&, const ReportImages&) {}),
                 OSError);
    // The export must not create the missing folder either: it would appear in this listing.
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrilo::gui
