// The help button and the feedback dialog: layout, the editing, sending, sent
// and no-client states through a scripted client, and the screenshots.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include "gui/critique.hpp"
#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"

namespace ostrilo::gui {
namespace {

using namespace std::chrono_literals;
using testing::pixel;
using testing::pump_until;

// Every successful send answers with this id, and the sent test expects it whole after "Reference
// #" in the status line.
const std::string RECEIPT_ID = "0123456789abcdef0123456789abcdef";

// Stands in for the server. send() blocks on the worker thread until the test thread calls
// release(), so a test can look at the dialog while a send is under way and then choose how it
// ends. The mutex guards every field that the two threads share.
class FakeClient : public FeedbackClient {
public:
    FakeClient() : FeedbackClient(nullptr) {}
    Json send(const Json& data) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the wait, so a growing sent_data() tells the test that the worker has
            // entered send(). The tests wait for that count before they call release().
            received.push_back(data);
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate makes a release count even if it came before the wait, and ignores
        // spurious wakeups. After five seconds without one the send goes on with the outcome set
        // last, or with success if none was set, so a failed test cannot hang its worker for good.
        released.wait_for(lock, 5s, [this] { return ready; });
        // One release lets one send through; the next send waits for its own. The outcome fields
        // are not cleared here but are overwritten by the next release().
        ready = false;
        // A FeedbackError carries text meant for the status line, while the runtime_error below
        // stands for any unexpected failure. If both are set, this one wins.
        if (!failure.empty()) throw FeedbackError("rate_limited", failure);
        if (other_failure) throw std::runtime_error("boom");
        return Json{{"id", RECEIPT_ID}, {"status", "new"}};
    }
    // Without arguments the waiting send succeeds. Outcome and flag change under one lock, so a
    // woken send() cannot see the flag with the outcome of an earlier release.
    void release(std::string fail = "", bool other = false) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::move(fail);
        other_failure = other;
        ready = true;
        released.notify_all();
    }
    // Returns a copy taken under the lock, so the test can index it while a worker may still be
    // adding to the original.
    std::vector<Json> sent_data() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool ready = false;
    std::string failure;
    bool other_failure = false;
    std::vector<Json> received;
};

// Each test gets its own frame and scripted client, builds a dialog with make() and drives it from
// the test's thread. Results of a send reach the dialog only while events are pumped, hence the
// pump calls between a release and the checks that follow it.
class Dialog : public ::testing::Test {
protected:
    wxFrame* frame = nullptr;
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    Json software = software_information("8.0.4", "Linux", "6.1.0");
    // Set: the dialog's threads are refused, as by a system out of them.
    bool refuse_threads = false;

    void SetUp() override { frame = new wxFrame(nullptr, wxID_ANY, "window"); }
    void TearDown() override {
        // Comes first so that a worker still blocked in send() ends now instead of running out its
        // five seconds. Events are pumped next for its completion, and the frame goes last because
        // it is the parent of the dialogs.
        client->release();
        testing::pump_for(30ms);
        stop_workers();
        frame->Destroy();
        // Destroy() on a top-level window is deferred, so the event loop has to run once more for
        // the frame to be deleted before the next test.
        testing::pump_for(30ms);
    }
    // The dialog is on the heap with the frame as its parent; a test ends it with close() or
    // Destroy() and must not use the pointer after that.
    FeedbackDialog* make(bool with_client = true, FeedbackDialog::DiagnosticsProvider provider = nullptr) {
        return new FeedbackDialog(frame, with_client ? client : nullptr, software, std::move(provider),
                                  [this](const std::string& name, std::function<void()> work) {
                                      // The flag is read at each start, not when the dialog is
                                      // made, so a test can turn it on between two submits.
                                      // Returning false without running the work is what a failed
                                      // thread start looks like to the dialog.
                                      return !refuse_threads && start_worker(name, std::move(work));
                                  });
    }
    static std::string status(FeedbackDialog* d) { return d->status_text; }
    // Not the opposite of form_disabled: each demands the same state of all five controls, so a
    // form left half enabled fails both. The cancel button and the website link belong to neither.
    static bool form_enabled(FeedbackDialog* d) {
        return d->category->IsEnabled() && d->subject->IsEnabled() && d->message->IsEnabled() &&
               d->diagnostics->IsEnabled() && d->send_button->IsEnabled();
    }
    static bool form_disabled(FeedbackDialog* d) {
        return !d->category->IsEnabled() && !d->subject->IsEnabled() && !d->message->IsEnabled() &&
               !d->diagnostics->IsEnabled() && !d->send_button->IsEnabled();
    }
    void screenshot(wxWindow* window, const char* name) {
        const char* folder = std::getenv("OSTRILO_SCREENSHOT_DIR");
        // Without the variable the window is not even shown, so the checks in the tests must hold
        // for a hidden dialog too.
        if (!folder) return;
        window->Show();
        testing::pump_for(300ms);
        testing::grab_client(window).ConvertToImage().SaveFile(u8(std::string(folder) + "/" + name),
                                                               wxBITMAP_TYPE_PNG);
    }
};

TEST(HelpIcon, BugIsSymmetricOnNavyAtEveryScale) {
    for (int side : {36, 45, 54}) {
        const wxBitmap bmp = help_icon_bitmap(side);
        ASSERT_EQ(bmp.GetWidth(), side);
        const double k = side / 36.0;
        // Probe points are given on a 36-pixel grid, then scaled and cut to whole pixels. At side
        // 45 the factor is 1.25, so the body point (14, 24) is read at (17, 30).
        auto at = [&](double x, double y) { return pixel(bmp, int(x * k), int(y * k)); };
        EXPECT_EQ(at(1, 1), wxColour("#192434")) << side;
        EXPECT_EQ(at(18, 24), wxColour("#192434")) << side << ": the wing line";
        EXPECT_EQ(at(14, 24), wxColour("#ef4d5a")) << side << ": the body";
        EXPECT_EQ(at(18, 9), wxColour("#ef4d5a")) << side << ": the head";
        EXPECT_EQ(at(4.5, 21), wxColour("#ef4d5a")) << side << ": the middle leg";
        wxImage image = bmp.ConvertToImage();
        int asymmetric = 0;
        for (int y = 0; y < side; ++y)
            // Antialiasing and the half-pixel offset of odd pens may shift a
            // mirrored edge by one pixel.
            for (int x = 1; x < side / 2; ++x) {
                // The mirrored column: at side 36, x = 1 is compared with 34 and its neighbours 33
                // and 35.
                const int m = side - 1 - x;
                int best = 255;
                for (int d = -1; d <= 1; ++d)
                    best = std::min(best, std::abs(image.GetRed(x, y) - image.GetRed(std::min(side - 1, m + d), y)));
                // Comparing red alone is enough: navy has 25 and the bug's red 239, so a true
                // mismatch is far above 40 while slight blending stays below it.
                if (best > 40) {
                    ++asymmetric;
                }
            }
        // The allowance is for the whole bitmap, not for a row: 9, 11 and 13 pixels at the three
        // sizes.
        EXPECT_LE(asymmetric, side / 4) << side;
    }
}

TEST_F(Dialog, HelpButtonIsNamedSizedAndClicks) {
    HelpButton* button = help_icon(frame);
    EXPECT_EQ(utf8(button->GetName()), "Help, Bug Report & Feedback");
    EXPECT_EQ(utf8(button->GetToolTipText()), "Help, Bug Report & Feedback");
    EXPECT_EQ(button->GetMinSize(), frame->FromDIP(wxSize(40, 40)));
    EXPECT_EQ(button->bitmap.GetWidth(), frame->FromDIP(36));
    EXPECT_EQ(button->GetBackgroundColour(), wxColour("#192434"));
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    wxMouseEvent down(wxEVT_LEFT_DOWN), up(wxEVT_LEFT_UP);
    up.SetPosition(wxPoint(5, 5));
    // Both events are handled synchronously, so the count can be read without pumping. The release
    // point lies inside the button, and the exact count also catches a click reported twice.
    button->ProcessWindowEvent(down);
    button->ProcessWindowEvent(up);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Dialog, LayoutColoursAndLimits) {
    FeedbackDialog* d = make();
    // A title is shown as it is: no mnemonic to escape.
    EXPECT_EQ(utf8(d->GetTitle()), "Help & Feedback");
    EXPECT_EQ(d->GetClientSize(), d->FromDIP(wxSize(520, 570)));
    EXPECT_EQ(d->GetMinSize(), d->GetSize());
    // Fatal on failure, because the next line reads the entry at index 3.
    ASSERT_EQ(d->category->GetCount(), 5u);
    EXPECT_EQ(utf8(d->category->GetString(3)), "Help / Question");
    EXPECT_EQ(d->category->GetSelection(), 0);
    EXPECT_EQ(d->privacy->GetForegroundColour(), wxColour("#a2b1c4"));
    EXPECT_EQ(d->subject->GetBackgroundColour(), wxColour("#253447"));
    EXPECT_EQ(d->send_button->GetBackgroundColour(), wxColour("#147c75"));
    EXPECT_EQ(d->cancel_button->GetId(), wxID_CANCEL);
    EXPECT_TRUE(d->send_button->IsEnabled());
    // Children are listed in creation order, which is also the default tab order, so this fixes
    // where keyboard focus starts and ends.
    std::vector<std::string> order;
    for (wxWindow* child : d->GetChildren()) order.push_back(utf8(child->GetLabel()));
    EXPECT_EQ(order.back(), "Send");
    EXPECT_EQ(order.front(), "What can we help with?");
    d->message->SetValue(wxString(wxUniChar(0xE9), 4100));
    // The 4000 characters left are 8000 bytes in UTF-8, so the field's limit does not replace the
    // byte check on the payload.
    EXPECT_EQ(d->message->GetValue().length(), 4000u) << "characters, not bytes";
    d->Destroy();
}

TEST_F(Dialog, EditingSendingSentStates) {
    FeedbackDialog* d = make();
    d->subject->SetValue("Probe shows NaN");
    d->message->SetValue("After a finite-return run the probe reads NaN on the inner layer.");
    d->set_status("");
    screenshot(d, "feedback-editing.png");
    d->submit();
    // Checked before any event is pumped: submit() itself must set the flag and lock the form, or
    // a quick second press could get in.
    EXPECT_TRUE(d->busy);
    EXPECT_TRUE(form_disabled(d));
    EXPECT_EQ(status(d), "Sending feedback to Brastoke\xE2\x80\xA6");
    d->submit();  // a second press while sending starts nothing
    screenshot(d, "feedback-sending.png");
    ASSERT_TRUE(pump_until([&] { return client->sent_data().size() == 1; }));
    client->release();
    ASSERT_TRUE(pump_until([&] { return d->sent; }));
    EXPECT_FALSE(d->busy);
    EXPECT_EQ(status(d), "Thank you. Your feedback has been sent to Brastoke.\nReference #" + RECEIPT_ID);
    EXPECT_EQ(utf8(d->cancel_button->GetLabel()), "Close");
    // Unlike after a failure, the form stays locked once sent, so the same feedback cannot go out
    // twice.
    EXPECT_TRUE(form_disabled(d));
    EXPECT_EQ(client->sent_data().size(), 1u);
    EXPECT_EQ(client->sent_data()[0]["subject"], "Probe shows NaN");
    // With the box unchecked the key is absent, not null or empty.
    EXPECT_FALSE(client->sent_data()[0].contains("diagnostics"));
    screenshot(d, "feedback-sent.png");
    d->close();
}

TEST_F(Dialog, NoClientState) {
    FeedbackDialog* d = make(false);
    EXPECT_FALSE(d->send_button->IsEnabled());
    EXPECT_TRUE(d->subject->IsEnabled());
    EXPECT_TRUE(d->website->IsEnabled());
    EXPECT_EQ(status(d), NO_CLIENT_NOTICE);
    // Called directly, past the disabled button, to show that submit() itself refuses to start
    // without a client.
    d->submit();
    EXPECT_FALSE(d->busy);
    screenshot(d, "feedback-no-client.png");
    d->close();
}

TEST_F(Dialog, FailuresKeepTheFormEditable) {
    int provided = 0;
    FeedbackDialog* d = make(true, [&]() -> Json {
        ++provided;
        throw std::runtime_error("no view");
    });
    d->diagnostics->SetValue(true);
    d->submit();  // the provider runs before the empty subject is tested
    EXPECT_EQ(provided, 1);
    EXPECT_EQ(status(d), "The diagnostic information could not be prepared. Uncheck diagnostics and try again.");
    EXPECT_TRUE(form_enabled(d));
    d->diagnostics->SetValue(false);
    d->submit();
    EXPECT_EQ(status(d), "Enter a subject (up to 160 UTF-8 bytes).");
    // Still one call: with the box unchecked the provider is not asked at all.
    EXPECT_EQ(provided, 1);
    // 160 characters pass the field but not the 160-byte payload limit.
    d->subject->SetValue(wxString(wxUniChar(0xE9), 160));
    d->message->SetValue("m");
    d->submit();
    EXPECT_EQ(status(d), "Enter a subject (up to 160 UTF-8 bytes).");
    // The 320 bytes are refused before a worker is started, so the form was not locked.
    EXPECT_FALSE(d->busy);
    d->subject->SetValue("s");
    d->submit();
    ASSERT_TRUE(pump_until([&] { return client->sent_data().size() == 1; }));
    // This text must reach the status line unchanged, whereas the "boom" of the later failure is
    // replaced by the generic UNAVAILABLE.
    client->release("Too many feedback messages. Please wait and try again.");
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(status(d), "Too many feedback messages. Please wait and try again.");
    EXPECT_TRUE(form_enabled(d));
    EXPECT_EQ(utf8(d->subject->GetValue()), "s");
    d->submit();
    ASSERT_TRUE(pump_until([&] { return client->sent_data().size() == 2; }));
    client->release("", true);
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(status(d), UNAVAILABLE);
    // A thread that cannot start gives the form back with the generic text.
    refuse_threads = true;
    d->submit();
    EXPECT_FALSE(d->busy);
    EXPECT_TRUE(form_enabled(d));
    EXPECT_EQ(status(d), UNAVAILABLE);
    d->close();
}

TEST_F(Dialog, CloseDuringASendDropsItsOutcome) {
    FeedbackDialog* d = make();
    // A copy of the shared link outlives the dialog, so the test can check it after close(), when
    // d must no longer be touched.
    const auto link = d->link;
    d->subject->SetValue("s");
    d->message->SetValue("m");
    d->submit();
    ASSERT_TRUE(pump_until([&] { return client->sent_data().size() == 1; }));
    d->close();
    EXPECT_FALSE(link->alive);
    client->release();
    // Events are pumped before and after stop_workers(), so a completion posted late is still
    // delivered inside this test, where touching the closed dialog would show.
    testing::pump_for(100ms);
    stop_workers();
    testing::pump_for(50ms);
    EXPECT_FALSE(link->alive);
}

TEST_F(Dialog, DestroyEventsAndADeleteDuringASend) {
    {
        // A child's destroy event travels up to the dialog and leaves it alive.
        FeedbackDialog* d = make();
        (new wxStaticText(d, wxID_ANY, "x"))->Destroy();
        EXPECT_TRUE(d->link->alive);
        d->close();
    }
    // The main window keeps its dialog on the stack: the destructor, not a
    // deferred Destroy, ends it while the send is under way.
    std::shared_ptr<FeedbackDialog::Link> link;
    {
        FeedbackDialog d(frame, client, software);
        link = d.link;
        d.subject->SetValue("s");
        d.message->SetValue("m");
        d.submit();
        ASSERT_TRUE(pump_until([&] { return client->sent_data().size() == 1; }));
    }
    // Leaving the block ran the destructor, which must mark the link dead and clear its pointer
    // before the late outcome arrives.
    EXPECT_FALSE(link->alive);
    EXPECT_EQ(link->dialog, nullptr);
    client->release();
    // The worker and its posted completion let go of the link once the late
    // outcome has been dropped.
    EXPECT_TRUE(pump_until([&] { return link.use_count() == 1; }));
}

TEST_F(Dialog, ModalLoopEndsWithOkOnlyAfterASend) {
    FeedbackDialog* d = make();
    int result = -1;
    // Queued before ShowModal() blocks, so the modal loop itself runs the close. Nothing was sent,
    // hence the cancel result.
    wxTheApp->CallAfter([d] { d->close(); });
    result = d->ShowModal();
    EXPECT_EQ(result, wxID_CANCEL);
    // The end of a modal loop only hides the dialog; it still has to be destroyed.
    d->Destroy();
}

}  // namespace
}  // namespace ostrilo::gui
