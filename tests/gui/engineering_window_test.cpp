// The engineering additions of the window on the example board: the menu,
// toolbar choices, set-up choice and pages as built; storing A and comparing
// a second run (Comparison page and the Difference view); convergence runs;
// rail, display and context overlay settings; named simulations saved and
// loaded as a project; the HTML report with the viewer's captures.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/menuitem.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/tglbtn.h>

#include "../temp_folder.hpp"
#include "demo_window.hpp"
#include "dialog_script.hpp"
#include "gui/annex/engineering_tables.hpp"
#include "gui/cockpit.hpp"
#include "gui/annex/report_export.hpp"
#include "gui/shelf.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui_test.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DialogScript;
using testing::DEMO;
using testing::DEMO_SETUP;
using testing::demo_board;
using testing::log_lines;
using testing::OpenWindow;
using Folder = fixtures::TempFolder;


// Runs ANALYZE to its end; true when it gave a new result.
bool run(MainWindow* w) {
    const auto before = w->results;
    w->runs().start();
    return testing::pump_until([w] { return !w->runs().running(); }, 120s) && w->results != nullptr &&
           w->results != before;
}

std::vector<std::string> choice_texts(const wxChoice* choice) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < choice->GetCount(); ++i) out.push_back(utf8(choice->GetString(i)));
    return out;
}

std::vector<std::vector<std::string>> shown_rows(const SortableTable* table) {
    std::vector<std::vector<std::string>> out;
    for (const TableRow& row : table->rows) out.push_back(row.cells);
    return out;
}

// Names, set-ups and view states, in order.
void expect_same_simulations(const Simulations& shown, const Simulations& expected) {
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].first, expected[i].first);
        EXPECT_EQ(shown[i].second.config, expected[i].second.config) << shown[i].first;
        EXPECT_EQ(shown[i].second.visualization, expected[i].second.visualization) << shown[i].first;
    }
}

void choose(wxChoice* choice, const std::string& text) {
    choice->SetStringSelection(u8(text));
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(choice->GetSelection());
    choice->ProcessWindowEvent(event);
}

wxMenuItem* engineering_item(MainWindow* w, const std::string& label) {
    wxMenu* menu = w->GetMenuBar()->GetMenu(1);
    for (wxMenuItem* item : menu->GetMenuItems())
        if (utf8(item->GetItemLabelText()) == label) return item;
    return nullptr;
}

void choose_menu(MainWindow* w, const std::string& label) {
    wxMenuItem* item = engineering_item(w, label);
    ASSERT_NE(item, nullptr) << label;
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    w->ProcessWindowEvent(event);
}

// Values equal as the display shows them: NaN where the other is NaN.
void expect_same_values(const RealArray& shown, const RealArray& expected) {
    ASSERT_EQ(shown.size(), expected.size());
    std::size_t finite = 0;
    for (Eigen::Index i = 0; i < shown.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(shown[i])) << i;
        } else {
            EXPECT_EQ(shown[i], expected[i]) << i;
            ++finite;
        }
    }
    EXPECT_GT(finite, 0u);
}

TEST(EngineeringWindow, MenuToolbarSetupChoiceAndPagesAsBuilt) {
    OpenWindow w;
    wxMenuBar* bar = w->GetMenuBar();
    std::vector<std::string> menus;
    for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) menus.push_back(utf8(bar->GetMenuLabelText(i)));
    EXPECT_EQ(menus, (std::vector<std::string>{"File", "Engineering", "View", "Help"}));
    std::vector<std::string> items;
    for (wxMenuItem* item : bar->GetMenu(1)->GetMenuItems()) {
        items.push_back(utf8(item->GetItemLabel()));
        EXPECT_FALSE(item->IsSeparator() || item->IsCheckable());
    }
    EXPECT_EQ(items, (std::vector<std::string>{"Convergence Analysis…", "PCB Context…", "Display options…",
                                               "Representative peak…", "Via Current view",
                                               "Store completed result as A", "New named simulation…"}));

    // Only the two Engineering items that change the set-up wait for a run.
    w->runs().set_busy(true);
    for (const std::string& label : items)
        EXPECT_EQ(engineering_item(w.window, label)->IsEnabled(),
                  label != "Convergence Analysis…" && label != "New named simulation…")
            << label;
    EXPECT_FALSE(w->engineering().simulation_choice()->IsEnabled());
    w->runs().set_busy(false);

    // Toolbar: the three labelled groups and two buttons come after the run
    // pane's controls and before the layout toggles.
    const auto& controls = w->display_controls->controls();
    ASSERT_GE(controls.size(), 7u);
    const std::size_t first = controls.size() - 7;
    const std::vector<std::pair<std::string, wxChoice*>> groups = {{"Rail:", w->engineering().rail_choice()},
                                                                   {"Section:", w->engineering().section_choice()},
                                                                   {"Compare:", w->engineering().comparison_choice()}};
    for (std::size_t g = 0; g < groups.size(); ++g) {
        wxWindow* panel = controls[first + g].first;
        EXPECT_EQ(groups[g].second->GetParent(), panel);
        wxStaticText* text = nullptr;
        for (wxWindow* child : panel->GetChildren())
            if (auto* t = dynamic_cast<wxStaticText*>(child)) text = t;
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(utf8(text->GetLabel()), groups[g].first);
        EXPECT_TRUE(groups[g].second->GetToolTipText().length() > 0);
        EXPECT_TRUE(panel->GetToolTipText().empty());
        EXPECT_EQ(controls[first + g].second, w->display_controls->FromDIP(8));
    }
    EXPECT_EQ(utf8(static_cast<wxButton*>(controls[first + 3].first)->GetLabel()), "Display…");
    EXPECT_EQ(utf8(static_cast<wxButton*>(controls[first + 4].first)->GetLabel()), "Vias…");
    EXPECT_EQ(choice_texts(w->engineering().rail_choice()),
              (std::vector<std::string>{"Power Rail", "Return Rail", "Combined Loop"}));
    EXPECT_EQ(choice_texts(w->engineering().comparison_choice()), (std::vector<std::string>{"B", "A", "Difference"}));
    std::vector<std::string> layer_names;
    for (const Layer& layer : demo_board()->layers) layer_names.push_back(layer.name);
    EXPECT_EQ(choice_texts(w->engineering().section_choice()), layer_names);
    EXPECT_EQ(w->engineering().section_choice()->GetSelection(), 0);
    EXPECT_EQ(utf8(w->engineering().rail_choice()->GetStringSelection()), "Power Rail");
    EXPECT_EQ(utf8(w->engineering().comparison_choice()->GetStringSelection()), "B");

    // The section choice moves the section layer only.
    ASSERT_GE(layer_names.size(), 2u);
    choose(w->engineering().section_choice(), layer_names.back());
    EXPECT_EQ(w->viewer->section_layer, demo_board()->layers.back().id);

    // The Named Simulation choice heads the set-up pane.
    wxSizerItem* top = w->sidebar->GetSizer()->GetItem(std::size_t{0});
    EXPECT_EQ(top->GetWindow(), w->engineering().simulation_choice());
    EXPECT_EQ(top->GetBorder(), 8);
    EXPECT_TRUE(top->GetFlag() & wxEXPAND);
    EXPECT_EQ(utf8(w->engineering().simulation_choice()->GetName()), "Named Simulation");
    EXPECT_EQ(choice_texts(w->engineering().simulation_choice()), (std::vector<std::string>{"Simulation 1"}));
    EXPECT_NE(std::find(w->setup().controls().begin(), w->setup().controls().end(), w->engineering().simulation_choice()),
              w->setup().controls().end());

    // The six pages follow the run pane's own, with their columns.
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < w->notebook->GetPageCount(); ++i) pages.push_back(utf8(w->notebook->GetPageText(i)));
    EXPECT_EQ(pages, (std::vector<std::string>{"Messages", "Probe", "Pins", "Vias", "Statistics", "Hotspots", "Loads",
                                               "Sources", "Via Groups", "Bottlenecks", "Convergence", "Comparison"}));
    for (const std::string& page : ENGINEERING_PAGES) {
        SortableTable* table = w->engineering().pages().at(page);
        EXPECT_EQ(w->notebook->GetPage(static_cast<std::size_t>(w->notebook->FindPage(table))), table);
        const auto& columns = engineering_columns(page);
        ASSERT_EQ(table->GetColumnCount(), static_cast<int>(columns.size())) << page;
        wxListItem column;
        column.SetMask(wxLIST_MASK_TEXT);
        table->GetColumn(0, column);
        EXPECT_EQ(utf8(column.GetText()), columns.front().first);
        EXPECT_TRUE(table->rows.empty());
    }

    // "Via Current view" goes through set_mode.
    choose_menu(w.window, "Via Current view");
    EXPECT_EQ(w->viewer->mode, DisplayMode::ViaCurrent);
    EXPECT_TRUE(w->runs().controls().modes.count(DisplayMode::ViaCurrent) == 0 ||
                w->runs().controls().modes.at(DisplayMode::ViaCurrent)->GetValue());
}

TEST(EngineeringWindow, StoredResultComparedWithASecondRun) {
    OpenWindow w;
    // Nothing stored: the other views refuse and the choice returns to B.
    choose(w->engineering().comparison_choice(), "Difference");
    EXPECT_EQ(utf8(w->engineering().comparison_choice()->GetStringSelection()), "B");
    EXPECT_EQ(log_lines(w.window).back(), "Store a completed result as A first.");
    w->engineering().store_a();  // no result: nothing
    EXPECT_FALSE(w->engineering().result_a());

    ASSERT_TRUE(run(w.window));
    const auto a = w->results;
    // The engineering pages describe the run.
    EXPECT_EQ(w->engineering().pages().at("Loads")->rows.size(), w->result_config->loads.size());
    EXPECT_EQ(w->engineering().pages().at("Sources")->rows.size(), w->result_config->sources.size());
    EXPECT_TRUE(w->engineering().pages().at("Comparison")->rows.empty());
    EXPECT_TRUE(w->engineering().pages().at("Convergence")->rows.empty());

    choose_menu(w.window, "Store completed result as A");
    ASSERT_TRUE(w->engineering().result_a());
    EXPECT_EQ(log_lines(w.window).back(),
              "Stored completed result as A. Run another simulation or reload an edited PCB for B.");
    const auto same = shown_rows(w->engineering().pages().at("Comparison"));
    ASSERT_EQ(same.size(), 4u);
    for (const auto& row : same) EXPECT_EQ(row[3], "0") << row[0];

    // A heavier load, run again: B differs from A.
    SimulationConfig heavier = w->setup().read_config();
    heavier.loads[0].current *= 2.0;
    w->setup().apply_config(heavier);
    ASSERT_TRUE(run(w.window));
    const auto b = w->results;
    ASSERT_NE(a, b);
    EXPECT_EQ(w->engineering().result_a()->config.loads[0].current * 2.0, w->result_config->loads[0].current);
    const auto compared = shown_rows(w->engineering().pages().at("Comparison"));
    const TextRows expected = comparison_rows(compare_results(*a, *b));
    EXPECT_EQ(compared, expected);
    EXPECT_TRUE(std::any_of(compared.begin(), compared.end(), [](const auto& row) { return row[3] != "0"; }));

    // The Difference view draws B − A on B's cells.
    w->runs().set_mode(DisplayMode::Voltage);
    choose(w->engineering().comparison_choice(), "Difference");
    EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)), "Difference");
    EXPECT_EQ(w->viewer->results, b);
    EXPECT_EQ(w->viewer->comparison_a, a);
    ASSERT_TRUE(w->viewer->comparison_a_config);
    EXPECT_EQ(*w->viewer->comparison_a_config, w->engineering().result_a()->config);
    expect_same_values(w->viewer->values(), difference_values(*a, *b, DisplayMode::Voltage));
    w->runs().set_mode(DisplayMode::CurrentDensity);
    expect_same_values(w->viewer->values(), difference_values(*a, *b, DisplayMode::CurrentDensity));

    // A shows the stored run; navigating from a table returns to B first.
    w->engineering().rail_choice()->SetSelection(2);
    choose(w->engineering().comparison_choice(), "A");
    EXPECT_EQ(w->viewer->results, a);
    EXPECT_EQ(utf8(w->engineering().rail_choice()->GetStringSelection()), "Power Rail");
    w->runs().center_pin(0);
    EXPECT_EQ(utf8(w->engineering().comparison_choice()->GetStringSelection()), "B");
    EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)), "B");
    EXPECT_EQ(w->viewer->results, b);

    // A run's end shows B again.
    choose(w->engineering().comparison_choice(), "Difference");
    ASSERT_TRUE(run(w.window));
    EXPECT_EQ(utf8(w->engineering().comparison_choice()->GetStringSelection()), "B");

    // Clearing the result empties every page.
    w->clear_analysis();
    for (const std::string& page : ENGINEERING_PAGES)
        EXPECT_TRUE(w->engineering().pages().at(page)->rows.empty()) << page;
    // Without a current result a view other than B is not claimed.
    choose(w->engineering().comparison_choice(), "A");
    EXPECT_EQ(utf8(w->engineering().comparison_choice()->GetStringSelection()), "B");
}

// A run started while the Difference view is shown (a plain run and a
// convergence run): afterwards the Compare choice, the viewer's comparison,
// the legend and the drawn values all say the same, and so they do once the
// result is dropped.
TEST(EngineeringWindow, ARunStartedWhileDifferenceIsShownShowsWhatTheChoiceSays) {
    struct Case {
        const char* name;
        std::vector<double> pitches;  // empty: a plain run
    };
    for (const Case& c : {Case{"plain run", {}}, Case{"convergence run", {0.001, 0.0005}}}) {
        SCOPED_TRACE(c.name);
        OpenWindow w;
        ASSERT_TRUE(run(w.window));
        w->engineering().store_a();
        SimulationConfig heavier = w->setup().read_config();
        heavier.loads[0].current *= 2.0;
        w->setup().apply_config(heavier);
        ASSERT_TRUE(run(w.window));
        w->runs().set_mode(DisplayMode::Voltage);
        choose(w->engineering().comparison_choice(), "Difference");
        ASSERT_NE(w->viewer->legend_caption().find(" · B − A"), std::string::npos);

        if (!c.pitches.empty()) w->runs().set_convergence_pitches(c.pitches);
        ASSERT_TRUE(run(w.window));
        if (!c.pitches.empty()) {
            EXPECT_FALSE(w->results->convergence.empty());
        }
        const std::string chosen = utf8(w->engineering().comparison_choice()->GetStringSelection());
        EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)), chosen);
        const bool difference_shown = w->viewer->legend_caption().find(" · B − A") != std::string::npos;
        EXPECT_EQ(difference_shown, chosen == "Difference") << w->viewer->legend_caption();
        if (chosen == "B") {
            // The map draws the new result itself.
            ViewerState plain(w->result_board);
            plain.set_results(w->results, std::make_shared<const SimulationConfig>(*w->result_config));
            plain.mode = DisplayMode::Voltage;
            expect_same_values(w->viewer->values(), plain.values());
        }

        // Dropping the result (a switch of simulation does) claims no B − A either.
        w->clear_analysis();
        EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)),
                  utf8(w->engineering().comparison_choice()->GetStringSelection()));
        EXPECT_EQ(w->viewer->legend_caption().find(" · B − A") != std::string::npos,
                  utf8(w->engineering().comparison_choice()->GetStringSelection()) == "Difference");
    }
}

TEST(EngineeringWindow, ConvergenceRunFillsThePageCoarsestFirst) {
    OpenWindow w;
    DialogScript script;
    // Entries that are refused start nothing.
    for (const char* entry : {"0.5, 0.5", "0.5, 0.25,", "0.5, inf"}) {
        script.answer([entry](wxDialog* d) {
            static_cast<wxTextEntryDialog*>(d)->SetValue(u8(entry));
            return wxID_OK;
        });
        script.answer(wxID_OK);  // the error box
        w->engineering().run_convergence();
        EXPECT_FALSE(w->runs().running()) << entry;
        EXPECT_FALSE(w->runs().convergence_pitches()) << entry;
        EXPECT_EQ(log_lines(w.window).back().rfind("ERROR: ", 0), 0u) << entry;
    }
    const std::size_t before = script.seen.size();
    w->engineering().run_convergence();  // the default entry, accepted
    ASSERT_EQ(script.seen.size(), before + 1);
    EXPECT_EQ(script.seen.back().title, "Convergence Analysis");
    ASSERT_TRUE(testing::pump_until([&] { return !w->runs().running(); }, 300s));
    ASSERT_TRUE(w->results);
    const auto rows = shown_rows(w->engineering().pages().at("Convergence"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "0.5");
    EXPECT_EQ(rows[1][0], "0.25");
    EXPECT_EQ(rows[2][0], "0.125");
    for (std::size_t c = 6; c < 9; ++c) EXPECT_EQ(rows[0][c], "—");
    const auto lines = log_lines(w.window);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Convergence: {'terminal_voltage_converged': ", 0) == 0; }),
              1);
    // The request was taken: the next ANALYZE is a plain run.
    EXPECT_FALSE(w->runs().convergence_pitches());
}

TEST(EngineeringWindow, RailDisplayOptionsPeakAndContextOverlay) {
    OpenWindow w;
    DialogScript script;
    // Ideal ground: the return and loop rails are refused.
    ASSERT_TRUE(w->config.ideal_ground);
    const std::string net = w->viewer->net;
    choose(w->engineering().rail_choice(), "Return Rail");
    EXPECT_EQ(utf8(w->engineering().rail_choice()->GetStringSelection()), "Power Rail");
    EXPECT_EQ(w->viewer->rail, "Power Rail");
    EXPECT_EQ(w->viewer->net, net);
    EXPECT_EQ(log_lines(w.window).back().rfind("Return/loop maps require a completed finite-return analysis.", 0), 0u);
    // A finite-return set-up allows them; the loop rail needs a voltage mode.
    SimulationConfig finite = w->setup().read_config();
    finite.ideal_ground = false;
    w->setup().apply_config(finite);
    choose(w->engineering().rail_choice(), "Return Rail");
    EXPECT_EQ(w->viewer->rail, "Return Rail");
    EXPECT_EQ(w->viewer->net, finite.return_net);
    w->runs().set_mode(DisplayMode::CurrentDensity);
    choose(w->engineering().rail_choice(), "Combined Loop");
    EXPECT_EQ(w->viewer->mode, DisplayMode::Voltage);
    EXPECT_EQ(w->viewer->net, finite.power_net);

    // Display options: OK applies the four settings, a percentile scale drops manual bounds.
    w->viewer->manual_scale = std::make_pair(1.0, 2.0);
    script.answer([](wxDialog* d) {
        std::vector<wxChoice*> choices;
        std::vector<wxCheckBox*> boxes;
        for (wxWindow* child : d->GetChildren()) {
            if (auto* c = dynamic_cast<wxChoice*>(child)) choices.push_back(c);
            if (auto* b = dynamic_cast<wxCheckBox*>(child)) boxes.push_back(b);
        }
        choices.at(0)->SetStringSelection("99 %");
        choices.at(1)->SetStringSelection("High");
        boxes.at(0)->SetValue(true);
        boxes.at(1)->SetValue(true);
        return wxID_OK;
    });
    w->engineering().display_options();
    EXPECT_EQ(script.seen.back().title, "Engineering display options");
    EXPECT_EQ(w->viewer->scale_mode, "99 %");
    EXPECT_EQ(w->viewer->arrow_density, "High");
    EXPECT_TRUE(w->viewer->flow_lines && w->viewer->via_labels);
    EXPECT_FALSE(w->viewer->manual_scale);
    script.answer(wxID_CANCEL);
    w->viewer->manual_scale = std::make_pair(1.0, 2.0);
    w->engineering().display_options();
    EXPECT_EQ(w->viewer->scale_mode, "99 %");
    EXPECT_TRUE(w->viewer->manual_scale);

    // The context overlay dialog: a stored intensity outside 10–40 % is kept
    // unless the slider moves; a moved slider sets it.
    struct Case {
        double stored;
        int expected_position;
        std::optional<int> move_to;
        double expected;
    };
    for (const Case& c : {Case{0.05, 5, std::nullopt, 0.05}, Case{0.5, 50, std::nullopt, 0.5},
                          Case{0.125, 12, std::nullopt, 0.125}, Case{0.25, 25, 30, 0.3}, Case{0.25, 25, 0, 0.0}}) {
        w->viewer->context_settings.intensity = c.stored;
        int seen_position = -1;
        script.answer([&](wxDialog* d) {
            for (wxWindow* child : d->GetChildren()) {
                if (auto* s = dynamic_cast<wxSlider*>(child)) {
                    seen_position = s->GetValue();
                    if (c.move_to) s->SetValue(*c.move_to);
                }
                if (auto* b = dynamic_cast<wxCheckBox*>(child); b && utf8(b->GetLabel()) == "Other Nets")
                    b->SetValue(false);
            }
            return wxID_OK;
        });
        w->engineering().scenery_options();
        EXPECT_EQ(seen_position, c.expected_position) << c.stored;
        EXPECT_EQ(w->viewer->context_settings.intensity, c.expected) << c.stored;
        EXPECT_FALSE(w->viewer->context_settings.other_nets);
        w->viewer->context_settings.other_nets = true;
    }
    script.answer(wxID_CANCEL);
    const ScenerySettings kept = w->viewer->context_settings;
    w->engineering().scenery_options();
    EXPECT_EQ(w->viewer->context_settings, kept);

    // The representative peak needs a result and goes to the Probe page.
    w->engineering().representative_peak();
    EXPECT_TRUE(utf8(w->runs().controls().probe->GetValue()).find("Current-density engineering summary") == std::string::npos);
    w->setup().apply_config(load_config(DEMO_SETUP));
    ASSERT_TRUE(run(w.window));
    w->engineering().representative_peak();
    const std::string text = utf8(w->runs().controls().probe->GetValue());
    EXPECT_EQ(text.rfind("Current-density engineering summary (selected net/layers)\nAbsolute Maximum: ", 0), 0u)
        << text;
    EXPECT_EQ(w->notebook->GetSelection(), 1);
}

TEST(EngineeringWindow, NamedSimulationsSavedAndLoadedAsAProject) {
    Folder folder("railvane_engineering_projects_test");
    OpenWindow w;
    DialogScript script;
    // A copy under a new name: blanks around the name are dropped; a used or
    // empty name is refused.
    for (const char* name : {"  ", "Simulation 1"}) {
        script.answer([name](wxDialog* d) {
            static_cast<wxTextEntryDialog*>(d)->SetValue(u8(name));
            return wxID_OK;
        });
        w->engineering().new_simulation();
        EXPECT_EQ(script.seen.back().message, "Use a new nonempty name.");
    }
    script.answer([](wxDialog* d) {
        EXPECT_EQ(utf8(static_cast<wxTextEntryDialog*>(d)->GetValue()), "VCC");
        static_cast<wxTextEntryDialog*>(d)->SetValue(u8(" Heavy "));
        return wxID_OK;
    });
    w->engineering().new_simulation();
    EXPECT_EQ(choice_texts(w->engineering().simulation_choice()), (std::vector<std::string>{"Simulation 1", "Heavy"}));
    EXPECT_EQ(utf8(w->engineering().simulation_choice()->GetStringSelection()), "Heavy");
    EXPECT_EQ(w->engineering().simulation_name(), "Heavy");

    // Heavy gets its own set-up and view.
    SimulationConfig heavy = w->setup().read_config();
    heavy.loads[0].current = 1.7;
    w->setup().apply_config(heavy);
    w->runs().set_mode(DisplayMode::VoltageDrop);
    w->viewer->context_settings.intensity = 0.4;
    w->viewer->arrow_density = "Low";
    const Json heavy_view = w->engineering().visualization();

    // Back to Simulation 1: its set-up and view return, the result is dropped.
    ASSERT_TRUE(run(w.window));
    choose(w->engineering().simulation_choice(), "Simulation 1");
    EXPECT_FALSE(w->results);
    EXPECT_EQ(w->setup().read_config(), load_config(DEMO_SETUP));
    EXPECT_EQ(w->viewer->mode, DisplayMode::CurrentDensity);
    EXPECT_EQ(w->viewer->context_settings.intensity, 0.25);
    const Json first_view = w->engineering().visualization();
    choose(w->engineering().simulation_choice(), "Heavy");
    EXPECT_EQ(w->setup().read_config(), heavy);
    EXPECT_EQ(w->engineering().visualization(), heavy_view);

    // Saved, then changed, then loaded back: after the question, everything
    // is as saved, Heavy selected with its view state.
    const std::string path = (folder.path() / "project").string();
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(path));
        return wxID_OK;
    });
    w->engineering().save_configuration();
    EXPECT_EQ(log_lines(w.window).back(), "Project saved: " + path + ".kitrel.json");
    const Simulations saved = w->engineering().simulations().entries();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].second.config, load_config(DEMO_SETUP));
    EXPECT_EQ(*saved[0].second.visualization, first_view);
    EXPECT_EQ(saved[1].second.config, heavy);
    EXPECT_EQ(*saved[1].second.visualization, heavy_view);

    // Loading right after saving asks nothing.
    const auto open_project = [&](const std::string& file) {
        script.answer([file](wxDialog* d) {
            static_cast<wxFileDialog*>(d)->SetPath(u8(file));
            return wxID_OK;
        });
    };
    std::size_t dialogs = script.seen.size();
    open_project(path + ".kitrel.json");
    w->engineering().load_configuration();
    EXPECT_EQ(script.seen.size(), dialogs + 1);
    EXPECT_EQ(log_lines(w.window).back(), "Project loaded: " + path + ".kitrel.json");

    SimulationConfig edited = heavy;
    edited.loads[0].current = 0.3;
    w->setup().apply_config(edited);
    w->runs().set_mode(DisplayMode::PowerLoss);
    // Declining the question keeps the edits.
    open_project(path + ".kitrel.json");
    script.answer(wxID_NO);
    w->engineering().load_configuration();
    EXPECT_NE(script.seen.back().message.find("not saved"), std::string::npos);
    EXPECT_EQ(w->setup().read_config(), edited);
    EXPECT_EQ(w->viewer->mode, DisplayMode::PowerLoss);
    // Accepting it loads the project.
    open_project(path + ".kitrel.json");
    script.answer(wxID_YES);
    w->engineering().load_configuration();
    expect_same_simulations(w->engineering().simulations().entries(), saved);
    EXPECT_EQ(w->engineering().simulation_name(), "Heavy");
    EXPECT_EQ(utf8(w->engineering().simulation_choice()->GetStringSelection()), "Heavy");
    EXPECT_EQ(choice_texts(w->engineering().simulation_choice()), (std::vector<std::string>{"Simulation 1", "Heavy"}));
    EXPECT_EQ(w->setup().read_config(), heavy);
    EXPECT_EQ(w->engineering().visualization(), heavy_view);
    choose(w->engineering().simulation_choice(), "Simulation 1");
    EXPECT_EQ(w->setup().read_config(), load_config(DEMO_SETUP));
    EXPECT_EQ(w->engineering().visualization(), first_view);

    // A project whose selected simulation names a net the board lacks is
    // refused whole.
    Simulations foreign = saved;
    foreign[0].second.config.power_net = "VBUS";
    save_project(folder.path() / "foreign.kitrel.json", foreign, "Simulation 1");
    open_project((folder.path() / "foreign.kitrel.json").string());
    w->engineering().load_configuration();
    EXPECT_EQ(script.seen.back().message, "Simulation power net does not exist on this board.");
    EXPECT_EQ(w->engineering().simulation_name(), "Simulation 1");
    EXPECT_EQ(choice_texts(w->engineering().simulation_choice()), (std::vector<std::string>{"Simulation 1", "Heavy"}));
    EXPECT_EQ(w->setup().read_config(), load_config(DEMO_SETUP));
    // Another simulation on such a net loads with it, and fails once it is
    // selected: the set-up names the missing net and ANALYZE refuses it.
    save_project(folder.path() / "foreign.kitrel.json", foreign, "Heavy");
    open_project((folder.path() / "foreign.kitrel.json").string());
    w->engineering().load_configuration();
    EXPECT_EQ(log_lines(w.window).back(), "Project loaded: " + (folder.path() / "foreign.kitrel.json").string());
    EXPECT_EQ(w->engineering().simulation_name(), "Heavy");
    EXPECT_EQ(w->setup().read_config(), heavy);
    choose(w->engineering().simulation_choice(), "Simulation 1");
    EXPECT_EQ(w->engineering().simulation_name(), "Simulation 1");
    const auto switched = log_lines(w.window);
    EXPECT_NE(std::find(switched.begin(), switched.end(), "WARNING: The set-up's power net 'VBUS' is not on this board."),
              switched.end());
    w->runs().start();
    EXPECT_EQ(script.seen.back().message, "The power net 'VBUS' is not on this board; choose a power net.");
    EXPECT_FALSE(w->runs().running());
    // The saved project puts everything back (after the question: the set-up
    // shown does not read).
    open_project(path + ".kitrel.json");
    script.answer(wxID_YES);
    w->engineering().load_configuration();
    EXPECT_EQ(log_lines(w.window).back(), "Project loaded: " + path + ".kitrel.json");
    choose(w->engineering().simulation_choice(), "Simulation 1");
    EXPECT_EQ(w->setup().read_config(), load_config(DEMO_SETUP));

    // A switch that cannot read the set-up shows the current name again.
    w->setup().field("alpha")->SetValue("fast");
    choose(w->engineering().simulation_choice(), "Heavy");
    EXPECT_EQ(script.seen.back().message, "Temperature coefficient (/°C) must be numeric.");
    EXPECT_EQ(w->engineering().simulation_name(), "Simulation 1");
    EXPECT_EQ(utf8(w->engineering().simulation_choice()->GetStringSelection()), "Simulation 1");
}


TEST(EngineeringWindow, AProjectOfThousandsOfSimulationsIsRefusedInOneSentenceAtOnce) {
    // 5,000 named simulations with sizeable view states, some 10 MB: the
    // set-up choice of so many lines would hold the window for a minute, so
    // the project is refused, quickly and changing nothing; one at the bound
    // loads.
    Folder folder("railvane_large_project_test");
    const SimulationConfig base = load_config(DEMO_SETUP);
    const auto project_of = [&](int count) {
        Simulations many;
        for (int k = 0; k < count; ++k) {
            Json view = {{"mode", "Voltage"}, {"notes", std::string(1500, 'x')}};
            many.emplace_back("Simulation " + std::to_string(k + 1), Simulation{base, view});
        }
        return save_project(folder.path() / ("p" + std::to_string(count) + ".kitrel.json"), many,
                            "Simulation " + std::to_string(count));
    };
    OpenWindow w;
    DialogScript script;
    const auto load = [&](const fs::path& file) {
        script.answer([file](wxDialog* d) {
            static_cast<wxFileDialog*>(d)->SetPath(u8(file.string()));
            return wxID_OK;
        });
        const auto t0 = std::chrono::steady_clock::now();
        w->engineering().load_configuration();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const double refusing = load(project_of(5000));
    EXPECT_EQ(script.seen.back().message, "A project may hold at most 500 named simulations; this one holds 5,000.");
    EXPECT_EQ(w->engineering().simulation_name(), "Simulation 1");
    EXPECT_EQ(w->engineering().simulation_choice()->GetCount(), 1u);
    EXPECT_LT(refusing, 20.0);
    const fs::path bound = project_of(static_cast<int>(MAX_NAMED_SIMULATIONS));
    load(bound);
    EXPECT_EQ(log_lines(w.window).back(), "Project loaded: " + bound.string());
    EXPECT_EQ(w->engineering().simulation_choice()->GetCount(), MAX_NAMED_SIMULATIONS);
    EXPECT_EQ(w->engineering().simulation_name(), "Simulation 500");
}

// Whether the viewer shows the board point (x, y) in the middle of its width.
bool centred_on(MainWindow* w, double x, double y) {
    const Vec2 at = w->viewer->to_screen(x, y);
    return std::abs(at[0] - w->viewer->client_size()[0] / 2.0) < 2.0;
}

TEST(EngineeringWindow, RankedViasAndTableRowsLeadTheViewer) {
    OpenWindow w;
    DialogScript script;
    w->engineering().rank_vias();  // no result: no dialog
    EXPECT_TRUE(script.seen.empty());
    ASSERT_TRUE(run(w.window));
    ASSERT_FALSE(w->results->stats.value("via_metrics", Json::array()).empty());

    // Ranking by J refills the Vias table and brings it forward; Cancel keeps it.
    const auto plain = shown_rows(w->runs().table("Vias"));
    script.answer(wxID_CANCEL);
    w->engineering().rank_vias();
    EXPECT_EQ(script.seen.back().title, "Via Current Ranking");
    EXPECT_EQ(shown_rows(w->runs().table("Vias")), plain);
    script.answer([](wxDialog* d) {
        static_cast<wxSingleChoiceDialog*>(d)->SetSelection(1);
        return wxID_OK;
    });
    w->engineering().rank_vias();
    EXPECT_EQ(shown_rows(w->runs().table("Vias")), ranked_via_rows(*w->results, "density"));
    EXPECT_EQ(utf8(w->notebook->GetPageText(static_cast<std::size_t>(w->notebook->GetSelection()))), "Vias");

    // A via row zooms onto its barrel and probes it, after leaving view A.
    w->engineering().store_a();
    choose(w->engineering().comparison_choice(), "A");
    const std::string via_id = w->runs().table("Vias")->rows.at(0).cells.at(0);
    const auto via = std::find_if(demo_board()->vias.begin(), demo_board()->vias.end(),
                                  [&](const Via& v) { return v.id == via_id; });
    ASSERT_NE(via, demo_board()->vias.end());
    w->runs().controls().probe->ChangeValue("");
    w->engineering().center_via(0);
    EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)), "B");
    EXPECT_EQ(w->viewer->results, w->results);
    EXPECT_TRUE(centred_on(w.window, via->x, via->y));
    EXPECT_FALSE(utf8(w->runs().controls().probe->GetValue()).empty());

    // A bottleneck row, after sorting the page, centres on that row's point.
    SortableTable* bottlenecks = w->engineering().pages().at("Bottlenecks");
    ASSERT_GE(bottlenecks->rows.size(), 2u);
    bottlenecks->sort(5);
    bottlenecks->sort(5);
    const TableRow row = bottlenecks->rows.at(1);
    choose(w->engineering().comparison_choice(), "A");
    w->runs().controls().probe->ChangeValue("");
    w->engineering().center_bottleneck(1);
    EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)), "B");
    EXPECT_TRUE(centred_on(w.window, *parse_real(row.cells[3]) / 1000.0, *parse_real(row.cells[4]) / 1000.0));
    EXPECT_FALSE(utf8(w->runs().controls().probe->GetValue()).empty());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The captions of the report's figures (their images' alternative texts), in order.
std::vector<std::string> figure_captions(const std::string& html) {
    std::vector<std::string> out;
    const std::regex caption("<figure><img alt=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), caption); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Started from the plug-in, the window reads a private copy of the board in
// a temporary folder that is removed later: the report, the CSV tables and
// the project document name the board the user opened in KiCad (or an
// unsaved board), never the copy.
TEST(EngineeringWindow, SavedFilesNameTheBoardTheUserOpened) {
    struct Case {
        const char* original;     // OSTRILO_ORIGINAL_BOARD as the plug-in sets it
        const char* report_name;  // the report's "Board filename"
        const char* csv_name;     // the summary table's
    };
    const Case cases[] = {
        {"/home/user/boards/power.kicad_pcb", "/home/user/boards/power.kicad_pcb", "/home/user/boards/power.kicad_pcb"},
        {"", "Unsaved board", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("original '") + c.original + "'");
        Folder folder("railvane_user_board_test");
        auto copy = std::make_shared<BoardData>(*demo_board());
        copy->filename = "/tmp/railvane_board_k3x9/power.kicad_pcb";
        ::setenv("OSTRILO_ORIGINAL_BOARD", c.original, 1);
        const BoardOrigin origin = BoardOrigin::from_environment(copy->filename);
        ::unsetenv("OSTRILO_ORIGINAL_BOARD");
        OpenWindow w(copy, load_config(DEMO_SETUP), origin);
        DialogScript script;
        ASSERT_TRUE(run(w.window));

        const auto save_to = [&](const fs::path& path) {
            script.answer([path](wxDialog* d) {
                static_cast<wxFileDialog*>(d)->SetPath(u8(path.string()));
                return wxID_OK;
            });
        };
        save_to(folder.path() / "report.html");
        w->engineering().export_report();
        save_to(folder.path() / "tables.csv");
        w->export_tables();
        save_to(folder.path() / "project.kitrel.json");
        w->engineering().save_configuration();

        const std::string html = read_text(folder.path() / "report.html");
        EXPECT_NE(html.find(std::string("<td>") + c.report_name + "</td>"), std::string::npos);
        const std::string summary = read_text(folder.path() / "tables_summary.csv");
        EXPECT_NE(summary.find(std::string("Board filename,") + c.csv_name + ","), std::string::npos) << summary;
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().extension() == ".png") continue;
            ++files;
            EXPECT_EQ(read_text(entry.path()).find("railvane_board_"), std::string::npos) << entry.path();
        }
        EXPECT_EQ(files, 8u);  // the report, six tables and the project
    }
}

TEST(EngineeringWindow, ReportEmbedsTheCapturedMapsAndRestoresTheViewer) {
    Folder folder("railvane_engineering_report_test");
    OpenWindow w;
    DialogScript script;
    w->engineering().export_report();
    EXPECT_EQ(script.seen.back().message, "Run ANALYZE before exporting a report.");
    ASSERT_TRUE(run(w.window));

    struct Case {
        bool ideal_ground;
        std::vector<std::string> captions;
    };
    const std::vector<Case> cases = {
        {true, {"Voltage", "Voltage Drop", "Current Density", "Power Loss"}},
        {false, {"Voltage", "Voltage Drop", "Current Density", "Power Loss", "Ground Return Rise"}},
    };
    for (const Case& c : cases) {
        SimulationConfig setup = load_config(DEMO_SETUP);
        setup.ideal_ground = c.ideal_ground;
        if (!c.ideal_ground) {
            // Every terminal returns through the board's first ground contact.
            const auto ground = std::find_if(demo_board()->contacts.begin(), demo_board()->contacts.end(),
                                             [&](const Contact& k) { return k.net == setup.return_net; });
            ASSERT_NE(ground, demo_board()->contacts.end());
            for (Source& source : setup.sources) source.return_contact = ground->id;
            for (Load& load : setup.loads) load.return_contact = ground->id;
        }
        w->setup().apply_config(setup);
        ASSERT_TRUE(run(w.window)) << log_lines(w.window).back();
        // What the user looks at, to be put back.
        w->runs().set_mode(DisplayMode::ViaCurrent);
        w->viewer->manual_scale = std::make_pair(0.1, 0.2);
        w->viewer->scale_mode = "Manual";
        const auto report = folder.path() / (c.ideal_ground ? "board.html" : "finite.html");
        script.answer([&](wxDialog* d) {
            static_cast<wxFileDialog*>(d)->SetPath(u8(report.string()));
            return wxID_OK;
        });
        w->engineering().export_report();
        EXPECT_EQ(log_lines(w.window).back(), "Report saved: " + report.string());
        const std::string html = read_text(report);
        EXPECT_EQ(figure_captions(html), c.captions);
        std::size_t embedded = 0;
        for (std::size_t at = html.find("data:image/png;base64,"); at != std::string::npos;
             at = html.find("data:image/png;base64,", at + 1))
            ++embedded;
        EXPECT_EQ(embedded, c.captions.size());
        for (const CaptureStep& step : capture_plan(report, !c.ideal_ground)) EXPECT_TRUE(fs::exists(step.file));
        EXPECT_EQ(w->viewer->mode, DisplayMode::ViaCurrent);
        EXPECT_EQ(w->viewer->scale_mode, "Manual");
        EXPECT_EQ(w->viewer->manual_scale, std::make_optional(std::make_pair(0.1, 0.2)));
        EXPECT_EQ(w->viewer->results, w->results);
    }

    // An existing image is part of the overwrite question; declining writes nothing.
    const auto report = folder.path() / "board.html";
    const auto old_time = fs::last_write_time(report);
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(report.string()));
        return wxID_OK;
    });
    script.answer(wxID_NO);
    w->setup().apply_config(load_config(DEMO_SETUP));
    ASSERT_TRUE(run(w.window));
    w->engineering().export_report();
    const std::string question = script.seen.back().message;
    EXPECT_NE(question.find((folder.path() / "board_power_loss.png").string()), std::string::npos) << question;
    EXPECT_EQ(fs::last_write_time(report), old_time);

    // A report that cannot be written leaves no temporary and no new image,
    // and the error box comes after the viewer is back.
    const auto blocked = folder.path() / "blocked.html";
    fs::create_directories(blocked);  // a folder where the report should go
    w->runs().set_mode(DisplayMode::PowerLoss);
    std::optional<DisplayMode> mode_during_error;
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(blocked.string()));
        return wxID_OK;
    });
    script.answer(wxID_YES);  // the question about the existing "report"
    script.answer([&](wxDialog*) {
        mode_during_error = w->viewer->mode;
        return wxID_OK;
    });
    w->engineering().export_report();
    EXPECT_EQ(mode_during_error, DisplayMode::PowerLoss);
    EXPECT_EQ(log_lines(w.window).back().rfind("ERROR: ", 0), 0u);
    EXPECT_FALSE(fs::exists(folder.path() / "blocked_voltage.png"));
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}


// The pictures of the documentation, saved under <build>/screenshots: each
// engineering page with a comparison and a convergence study behind it, the
// Difference view and the context overlay dialog.
std::string shot(const std::string& name) {
    const fs::path folder = fs::path(OSTRILO_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    return (folder / name).string();
}

// What the X server shows of a window (the toolkit's own screen copy may
// miss what GTK drew last), through imagemagick's import where it is installed.
void picture(wxWindow* window, const std::string& path) {
    window->Raise();
    window->Update();
    testing::pump_for(300ms);
    const wxRect r = window->GetScreenRect();
    if (std::system("command -v import >/dev/null 2>&1") == 0) {
        const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                 std::to_string(r.x) + "+" + std::to_string(r.y);
        if (std::system(("import -window root -crop " + crop + " +repage '" + path + "'").c_str()) == 0) return;
    }
    testing::save_screen_area(r, path);
}

std::string page_file(const std::string& page) {
    std::string name = "engineering-";
    for (char c : page) name += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + ".png";
}

TEST(EngineeringScreenshots, PagesDifferenceViewAndContextDialog) {
    OpenWindow w;
    w->SetSize(1480, 980);
    DialogScript script;
    ASSERT_TRUE(run(w.window));
    w->engineering().store_a();
    SimulationConfig heavier = w->setup().read_config();
    heavier.loads[0].current *= 2.0;
    w->setup().apply_config(heavier);
    w->engineering().run_convergence();
    ASSERT_TRUE(testing::pump_until([&] { return !w->runs().running(); }, 300s));
    ASSERT_TRUE(w->results);
    for (const std::string& page : ENGINEERING_PAGES) {
        SortableTable* table = w->engineering().pages().at(page);
        // The demo's vias stand alone: no group of parallel barrels.
        if (page != "Via Groups") {
            EXPECT_FALSE(table->rows.empty()) << page;
        }
        const int at = w->notebook->FindPage(table);
        w->notebook->ChangeSelection(static_cast<std::size_t>(at));
        testing::pump_for(300ms);
        EXPECT_EQ(w->notebook->GetSelection(), at) << page;
        picture(w.window, shot(page_file(page)));
    }
    w->notebook->SetSelection(0);
    w->runs().set_mode(DisplayMode::Voltage);
    choose(w->engineering().comparison_choice(), "Difference");
    testing::pump_for(500ms);
    EXPECT_NE(w->viewer->legend_caption().find(" · B − A"), std::string::npos);
    picture(w.window, shot("engineering-difference.png"));
    // Run again from the Difference view: the choice and the legend agree.
    ASSERT_TRUE(run(w.window));
    testing::pump_for(500ms);
    EXPECT_EQ(std::string(comparison_label(w->viewer->comparison)),
              utf8(w->engineering().comparison_choice()->GetStringSelection()));
    EXPECT_EQ(w->viewer->legend_caption().find(" · B − A"), std::string::npos);
    picture(w.window, shot("engineering-difference-rerun.png"));

    bool pictured = false;
    script.answer([&](wxDialog* d) {
        d->Show();
        testing::pump_until([d] { return d->IsShownOnScreen(); });
        testing::pump_for(400ms);
        picture(d, shot("engineering-context-dialog.png"));
        pictured = true;
        d->Hide();
        return wxID_CANCEL;
    });
    w->engineering().scenery_options();
    EXPECT_TRUE(pictured);

    // A report to open in a browser, beside the pictures.
    const std::string report = shot("engineering-report.html");
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(report));
        return wxID_OK;
    });
    script.answer(wxID_YES);  // replacing an earlier one
    w->engineering().export_report();
    EXPECT_EQ(log_lines(w.window).back(), "Report saved: " + report);
}

}  // namespace
}  // namespace ostrilo::gui
