#include "gui/cockpit.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/icon.h>
#include <wx/modalhook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "gui/cockpit/default_config.hpp"
#include "gui/cockpit/engineering_host.hpp"
#include "gui/cockpit/header.hpp"
#include "gui/cockpit/run_host.hpp"
#include "gui/cockpit/slots.hpp"
#include "gui/shelf.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/launcher.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// The toolkit's status bar repaints itself at once on every new text, and
// with it whatever else of the frame waits for a repaint (a board view
// bound to a million cells). Run progress sets the text hundreds of times
// a second; here a new text only marks its field for the next repaint.
class StatusBar : public wxStatusBar {
public:
    using wxStatusBar::wxStatusBar;

protected:
    void DoUpdateStatusText(int number) override {
        wxRect field;
        if (GetFieldRect(number, field))
            RefreshRect(field);
        else
            Refresh();
    }
};

}  // namespace

wxStatusBar* MainWindow::OnCreateStatusBar(int number, long style, wxWindowID id, const wxString& name) {
    auto* bar = new StatusBar(this, id, style, name);
    bar->SetFieldsCount(number);
    return bar;
}

namespace {

// Counts the modal dialogs open in the program, so a close can be refused
// while one runs its loop on the window.
class ModalCounter : public wxModalDialogHook {
public:
    int open = 0;

protected:
    int Enter(wxDialog*) override {
        ++open;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { --open; }
};

ModalCounter& modal_counter() {
    static ModalCounter* counter = [] {
        auto* c = new ModalCounter();
        c->Register();
        return c;
    }();
    return *counter;
}

// The window icon, drawn here so that no file can be missing: a teal tile
// with a light bolt.
wxIcon window_icon() {
    wxBitmap bitmap(32, 32, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(colour(PANEL)));
        dc.Clear();
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(0x14, 0x7c, 0x75)));
        dc.DrawRoundedRectangle(1, 1, 30, 30, 6);
        dc.SetBrush(wxBrush(wxColour(0xf1, 0xc8, 0x77)));
        const wxPoint bolt[] = {{18, 3}, {8, 18}, {15, 18}, {12, 29}, {24, 12}, {17, 12}};
        dc.DrawPolygon(6, bolt);
    }
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

// A choice of the display toolbar ignores the wheel: turned to scroll past
// it, the wheel would change what the board view shows.
void keep_wheel_off_toolbar(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* choice = dynamic_cast<wxChoice*>(child)) choice->Bind(wxEVT_MOUSEWHEEL, [](wxMouseEvent&) {});
        keep_wheel_off_toolbar(child);
    }
}

}  // namespace

int open_modal_dialogs() { return modal_counter().open; }

std::string kicad_version_text(const BoardData& board) {
    if (const char* version = std::getenv(KICAD_VERSION_ENV); version && *version) return version;
    return board.kicad_version;
}

MainWindow::MainWindow(std::shared_ptr<const BoardData> board_, BoardOrigin origin_, ServiceClients clients_)
    : wxFrame(nullptr, wxID_ANY, u8(APP_NAME), wxDefaultPosition, wxSize(1480, 980)),
      clients(std::move(clients_)),
      origin(std::move(origin_)),
      board(std::move(board_)),
      panes_(std::make_unique<PaneLayout>(*this, [this](const std::function<void()>& body) { guarded(body); })),
      run_host_(make_run_host(*this)),
      runs_(std::make_unique<RunController>(*run_host_)),
      engineering_(std::make_unique<EngineeringViews>(engineering_host(*this))) {
    modal_counter();
}

MainWindow* MainWindow::open(std::shared_ptr<const BoardData> board, const std::optional<SimulationConfig>& config,
                             BoardOrigin origin, ServiceClients clients) {
    if (!board) throw ValueError("The window needs a board.");
    // From the plug-in the board was read from a private copy that goes away
    // with the window: what the user saves (report, tables, captions) names
    // the board they opened instead.
    if (board->filename != origin.user_file()) {
        auto named = std::make_shared<BoardData>(*board);
        named->filename = origin.user_file();
        board = std::move(named);
    }
    auto* window = new MainWindow(std::move(board), std::move(origin), std::move(clients));
    try {
        window->build(config);
        window->runs().switch_controls_at_once();
    } catch (...) {
        window->closed = true;
        window->Destroy();
        throw;
    }
    return window;
}

void MainWindow::build(const std::optional<SimulationConfig>& given) {
    SetIcon(window_icon());
    SetMinSize(wxSize(1040, 720));
    config = given ? *given : default_config(*board);
    CreateStatusBar(1);
    build_menu();

    base = new wxPanel(this);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    header_ = std::make_unique<WindowHeader>(base, *board, [this] { guarded([this] { open_feedback(); }); });
    outer->Add(header_->panel(), 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(8));

    splitter = new wxSplitterWindow(base, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE | wxSP_3D);
    sidebar = new wxScrolledWindow(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    sidebar->SetScrollRate(0, 12);
    right = new wxPanel(splitter);
    setup_ = std::make_unique<SetupPane>(sidebar, setup_frame());
    build_workspace();
    splitter->SplitVertically(sidebar, right, 300);
    splitter->SetMinimumPaneSize(270);
    splitter->SetSashGravity(0.0);
    outer->Add(splitter, 1, wxEXPAND);
    base->SetSizer(outer);
    auto* layout = new wxBoxSizer(wxVERTICAL);
    layout->Add(base, 1, wxEXPAND);
    SetSizer(layout);

    theme(base);
    header_->mute_texts();
    header_->install_banner(clients);
    runs_->controls().analyze->SetBackgroundColour(wxColour(0x14, 0x7c, 0x75));
    setup_->accent_assumptions();

    setup_->apply_config(config);
    board_messages();
    setup_->show_ready_status();
    Bind(wxEVT_CLOSE_WINDOW, &MainWindow::close, this);
    engineering_->install_engineering();
    panes_->install({splitter, sidebar, right, workspace_split, viewer, notebook, display_controls});
    setup_->keep_wheel_off_choices();
    keep_wheel_off_toolbar(display_controls);
    Layout();
    display_controls->Reflow();
    Centre();
}

SetupFrame MainWindow::setup_frame() {
    SetupFrame frame;
    frame.board = [this]() -> const BoardData& { return *board; };
    frame.config = [this]() -> SimulationConfig& { return config; };
    frame.log = [this](const std::string& line) { log(line); };
    frame.guarded = [this](const std::function<void()>& body) { guarded(body); };
    frame.status = [this](const std::string& text) { SetStatusText(u8(text)); };
    frame.running = [this] { return runs_ && runs_->running(); };
    frame.showing_result = [this] { return results != nullptr; };
    frame.result_net = [this] {
        return results && result_config ? std::optional<std::string>(result_config->power_net) : std::nullopt;
    };
    frame.clear_analysis = [this] { clear_analysis(); };
    frame.show_net = [this](const std::string& net) {
        view_net = net;
        if (viewer) {
            viewer->net = net;
            viewer->invalidate();
        }
    };
    return frame;
}

void MainWindow::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        show_error(error_message(e));
    } catch (...) {
        show_error("Unexpected failure.");
    }
}

}  // namespace ostrilo::gui
