// The run pane as far as the shell needs it: the ANALYZE and Cancel buttons
// with the progress gauge, the wrapping toolbar, and the board view above the
// result notebook whose first page is the Messages log.
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/main_window.hpp"
#include "gui/main_window_slots.hpp"
#include "gui/shelf.hpp"
#include "gui/wxtext.hpp"

namespace ostrilo::gui {

void MainWindow::build_workspace() {
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* run_row = new wxBoxSizer(wxHORIZONTAL);
    analyze_button = new wxButton(right, wxID_ANY, u8("ANALYZE"));
    cancel_button = new wxButton(right, wxID_ANY, u8("Cancel"));
    cancel_button->Disable();
    progress = new wxGauge(right, wxID_ANY, 1000);
    progress_label = new wxStaticText(right, wxID_ANY, u8("Ready"));
    run_row->Add(analyze_button, 0, wxRIGHT, 6);
    run_row->Add(cancel_button, 0, wxRIGHT, 10);
    run_row->Add(progress, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    run_row->Add(progress_label, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(run_row, 0, wxEXPAND | wxALL, 8);

    display_controls = new Shelf(right);
    column->Add(display_controls, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    workspace_split = new wxSplitterWindow(right, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE);
    viewer = make_board_view(workspace_split, board);
    notebook = new wxNotebook(workspace_split, wxID_ANY);
    messages = new wxTextCtrl(notebook, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
    notebook->AddPage(messages, u8("Messages"));
    workspace_split->SetMinimumPaneSize(FromDIP(80));
    workspace_split->SetSashGravity(1.0);
    workspace_split->SplitHorizontally(viewer, notebook, -175);
    column->Add(workspace_split, 1, wxEXPAND);
    right->SetSizer(column);
}

void MainWindow::clear_analysis() {
    results.reset();
    result_config.reset();
    result_board.reset();
}

}  // namespace ostrilo::gui
