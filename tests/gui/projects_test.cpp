// Named simulations: names, remembering, unsaved changes, and projects saved
// and loaded back with the selected simulation's power net checked.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/annex/projects.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder, a board with three nets and a base set-up of one source and one
// load on VCC. The board and set-up are built in memory, so only the project files touch the disk.
class ProjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in separate
        // processes out of each other's folders.
        folder = fs::temp_directory_path() / ("railvane-projects-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        // "+5V" must stay out of this list: the test of the power-net check uses it as the net
        // that the board lacks.
        board.nets = {"VCC", "GND", "+3V3"};
        base.power_net = "VCC";
        Source s;
        s.name = "S1";
        s.contact = "J1";
        base.sources = {s};
        Load l;
        l.name = "L1";
        l.contact = "U1";
        base.loads = {l};
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
    BoardData board;
    SimulationConfig base;
};

// Builds a view state to store beside a configuration. Two states compare unequal as soon as the
// mode or the layer differs, which the tests on unsaved changes rely on.
Json view(const std::string& mode, int layer) {
    Json v = Json::object();
    v["mode"] = mode;
    v["layers"] = Json::array({layer});
    v["rail"] = "Power Rail";
    v["section_layer"] = layer;
    return v;
}

TEST_F(ProjectsTest, NewNamesAreTrimmedAndMustBeFreshAndNonEmpty) {
    NamedSimulations sims(base);
    EXPECT_EQ(sims.names(), (std::vector<std::string>{"Simulation 1"}));
    EXPECT_EQ(sims.new_name("VCC"), "VCC");
    EXPECT_EQ(sims.new_name("  Rev B \t"), "Rev B");
    // The last name is refused because trimming comes first: " Simulation 1 " becomes the name
    // already taken. Blanks alone trim to nothing and are refused as empty.
    for (const char* bad : {"", "   ", "Simulation 1", " Simulation 1 "}) {
        try {
            sims.new_name(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "Use a new nonempty name.");
        }
    }
    sims.add("VCC", base, view("Voltage", 0));
    EXPECT_EQ(sims.current(), "VCC");
    EXPECT_EQ(sims.names(), (std::vector<std::string>{"Simulation 1", "VCC"}));
    // The same name was accepted above, because new_name() only checks and trims. It is add() that
    // takes the name.
    EXPECT_THROW(sims.new_name("VCC"), ValueError);
}

TEST_F(ProjectsTest, RememberKeepsPlaceAndChangesAreUnsavedUntilSaved) {
    NamedSimulations sims(base);
    EXPECT_FALSE(sims.has_unsaved_changes());
    sims.remember(base, Json::object());
    EXPECT_FALSE(sims.has_unsaved_changes());  // the same state again

    sims.add("Second", base, view("Voltage", 0));
    EXPECT_TRUE(sims.has_unsaved_changes());
    // add() made "Second" the current simulation, and remember() writes to the current one.
    // Without this step the edit would land in "Second" instead.
    sims.select("Simulation 1");
    SimulationConfig edited = base;
    edited.mesh_size = 0.00025;
    sims.remember(edited, view("Power Loss", 31));
    EXPECT_EQ(sims.names(), (std::vector<std::string>{"Simulation 1", "Second"}));
    EXPECT_EQ(sims.find("Simulation 1")->config.mesh_size, 0.00025);
    EXPECT_EQ(sims.find("Second")->config.mesh_size, base.mesh_size);

    // save() completes the name and returns the path really written: "project" becomes
    // "project.kitrel.json". It also makes the present state the one that later changes are
    // measured against.
    const fs::path written = sims.save(folder / "project");
    EXPECT_EQ(written, folder / "project.kitrel.json");
    EXPECT_TRUE(fs::exists(written));
    EXPECT_FALSE(sims.has_unsaved_changes());
    sims.remember(edited, view("Voltage", 31));  // only the view moved
    EXPECT_TRUE(sims.has_unsaved_changes());
}

TEST_F(ProjectsTest, TwoSimulationsRoundTripWithTheirViewStatesAndSelection) {
    NamedSimulations sims(base);
    sims.remember(base, view("Voltage Drop", 0));
    SimulationConfig finer = base;
    finer.temperature = 65.0;
    finer.mesh_size = 0.0003;
    sims.add("Finite return", finer, view("Current Density", 31));
    const fs::path path = sims.save(folder / "two.kitrel.json");

    // Starts from an empty configuration, unlike the saved ones, so that the equal values below
    // can only have come from the file.
    NamedSimulations loaded(SimulationConfig{});
    loaded.load(path, board);
    EXPECT_EQ(loaded.current(), "Finite return");
    ASSERT_EQ(loaded.entries().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded.entries()[i].first, sims.entries()[i].first);
        EXPECT_EQ(loaded.entries()[i].second.config, sims.entries()[i].second.config);
        // Compares the view states themselves and not the handles to them, which belong to
        // different objects.
        EXPECT_EQ(*loaded.entries()[i].second.visualization, *sims.entries()[i].second.visualization);
    }
    EXPECT_FALSE(loaded.has_unsaved_changes());
}

// Only the simulation a load puts in place must fit the board: another one
// naming a net the board lacks loads with it (it fails once it is used).
TEST_F(ProjectsTest, TheSelectedSimulationsPowerNetIsCheckedAndAFailedLoadChangesNothing) {
    SimulationConfig elsewhere = base;
    elsewhere.power_net = "+5V";  // not on the board
    struct Case {
        const char* selected;
        bool loads;
    };
    // Both cases save the same two simulations, and only the selected one differs. The outcome
    // therefore depends on the selection and not on the project holding a missing net.
    for (const Case c : {Case{"Simulation 1", true}, Case{"Other board", false}}) {
        SCOPED_TRACE(c.selected);
        NamedSimulations sims(base);
        sims.add("Other board", elsewhere, Json::object());
        sims.select(c.selected);
        const fs::path path = sims.save(folder / "mixed.kitrel.json");

        NamedSimulations target(base);
        target.add("Mine", base, view("Voltage", 0));
        try {
            target.load(path, board);
            // Reached only when load() did not throw, just as the handler below is reached only
            // when it did; each side checks that this was the expected outcome.
            EXPECT_TRUE(c.loads) << "a project whose selected simulation names a missing net was loaded";
        } catch (const ValueError& error) {
            EXPECT_FALSE(c.loads) << error.what();
            EXPECT_STREQ(error.what(), "Simulation power net does not exist on this board.");
        }
        if (c.loads) {
            EXPECT_EQ(target.current(), "Simulation 1");
            EXPECT_EQ(target.names(), (std::vector<std::string>{"Simulation 1", "Other board"}));
            EXPECT_EQ(target.find("Other board")->config.power_net, "+5V");
            EXPECT_FALSE(target.has_unsaved_changes());
        } else {
            EXPECT_EQ(target.current(), "Mine");
            EXPECT_EQ(target.names(), (std::vector<std::string>{"Simulation 1", "Mine"}));
            // "Mine" was added and never saved. A failed load must leave that mark standing, or
            // the user could lose the work without being asked.
            EXPECT_TRUE(target.has_unsaved_changes());
        }
    }

    NamedSimulations target(base);
    target.add("Mine", base, view("Voltage", 0));
    const Simulations before = target.entries();
    // A damaged document changes nothing either.
    std::ofstream(folder / "broken.kitrel.json") << "{\"schema_version\": 2, ";
    // The text breaks off after a comma, so it is no complete JSON document. Any exception will
    // do: the test is about what the target keeps, not about the error's type.
    EXPECT_ANY_THROW(target.load(folder / "broken.kitrel.json", board));
    EXPECT_EQ(target.entries().size(), before.size());
    EXPECT_EQ(target.current(), "Mine");
}

TEST_F(ProjectsTest, ASingleSetUpDocumentLoadsAsSimulationOne) {
    const fs::path path = save_config(folder / "single.kitrel.json", base, view("Voltage", 0));
    NamedSimulations sims(SimulationConfig{});
    // A second entry that must vanish: loading replaces the whole list and does not add to it.
    sims.add("Scratch", base, Json::object());
    sims.load(path, board);
    EXPECT_EQ(sims.names(), (std::vector<std::string>{"Simulation 1"}));
    EXPECT_EQ(sims.current(), "Simulation 1");
    EXPECT_EQ(sims.find("Simulation 1")->config, base);
    EXPECT_EQ(sims.find("Simulation 1")->visualization->at("mode"), "Voltage");
}

}  // namespace
}  // namespace ostrilo::gui
