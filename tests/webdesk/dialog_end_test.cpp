// The end of the program while one of the real window's dialogs is open: the system's request to
// end (SIGTERM, SIGINT, SIGHUP) or Quit in the tray with the folder chooser open, and the close
// question "Stop the transfer?" when the program is asked to end or the window goes under it. Each
// dialog runs a loop of its own on the GTK thread, which must neither keep the program alive nor
// leave GTK a dialog that was freed; this program runs with every GLib critical fatal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool is_chooser(GtkWidget* widget) {
    return GTK_IS_FILE_CHOOSER_DIALOG(widget);
}
bool is_question(GtkWidget* widget) {
    return GTK_IS_MESSAGE_DIALOG(widget);
}

class DialogEndFixture : public WebViewFixture {
  protected:
    // The real clock's waits: a safe close keeps the window for as long as its copy runs.
    Neighbours neighbours() override {
        Neighbours made = window_fakes();
        made.clock = std::make_shared<NoLongSleeps>();
        return made;
    }

    // A copy runs whose coordinator has not ended: a close asks first, then stops it safely and
    // keeps the window until it has ended.
    void copy_running() {
        std::lock_guard lock(desk_->_lock);
        desk_->phase = "copying";
        desk_->_run_ended = std::make_shared<Event>();
    }
    void copy_ended() {
        std::lock_guard lock(desk_->_lock);
        if (desk_->_run_ended) desk_->_run_ended->set();
    }
};

struct ChooserRow {
    std::string name;
    int signal;    // 0: "Quit Kestrelyn" in the tray instead
    bool copying;  // a copy started while the chooser was open (as an automatic backup does)
};
void PrintTo(const ChooserRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskEndWithTheChooserOpen : public DialogEndFixture,
                                     public ::testing::WithParamInterface<ChooserRow> {};

TEST_P(WebdeskEndWithTheChooserOpen, TheChooserGoesAndTheProgramEndsWithinItsBound) {
    const ChooserRow& row = GetParam();
    Clock::time_point signalled;
    std::future<Value> chosen;
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(page_holds("return document.body.dataset.ready === 'true';"));
        chosen = std::async(std::launch::async, [this] {
            try {
                return page(call_from_page("choose_folder"));
            } catch (const Error&) {
                return Value();  // the window went before the page's answer came back
            }
        });
        ASSERT_TRUE(soon([&] { return dialog_left(is_chooser); }));
        if (row.copying) copy_running();
        signalled = Clock::now();
        std::future<void> quit;
        if (row.signal == 0) {
            // The tray runs each click on a thread of its own, which waits for the window.
            ASSERT_TRUE(soon([&] { return tray_calls_->calls().size() >= 2; }));  // made and started
            quit = std::async(std::launch::async, [tray = made_tray_] { tray->click("Quit Kestrelyn"); });
        } else {
            ASSERT_EQ(::kill(::getpid(), row.signal), 0);
        }
        const bool gone = eventually_within(SAFE_STOP_LIMIT, [&] { return !dialog_left(is_chooser); });
        EXPECT_TRUE(gone) << "the folder chooser stayed open after " << row.name;
        if (row.copying) {
            EXPECT_EQ(destroys_, 0) << "the window stays while its copy stops";
            copy_ended();
        }
        if (!gone) {
            // Answered here, so that the test ends.
            on_gtk([&] {
                if (GtkWidget* chooser = dialog_of(is_chooser, nullptr))
                    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            });
        }
        EXPECT_TRUE(eventually_within(SAFE_STOP_LIMIT, [&] { return destroys_ > 0; }));
    });
    const auto ended = Clock::now();
    if (chosen.valid()) chosen.wait();
    EXPECT_EQ(status, 0);
    EXPECT_LT(ended - signalled, SAFE_STOP_LIMIT);
    EXPECT_TRUE(desk_->_closing);
}

INSTANTIATE_TEST_SUITE_P(, WebdeskEndWithTheChooserOpen,
                         ::testing::Values(ChooserRow{"Sigterm", SIGTERM, false},
                                           ChooserRow{"Sigint", SIGINT, false},
                                           ChooserRow{"Sighup", SIGHUP, false},
                                           ChooserRow{"SigtermDuringACopy", SIGTERM, true},
                                           ChooserRow{"QuitInTheTray", 0, false}),
                         [](const auto& info) { return info.param.name; });

// What happens while the close question is open: the system asks the program to end, or the
// window is destroyed under it.
enum class Then { sigterm, window_destroyed };
struct QuestionRow {
    std::string name;
    Then then;
};
void PrintTo(const QuestionRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskEndWithTheQuestionOpen : public DialogEndFixture,
                                      public ::testing::WithParamInterface<QuestionRow> {};

TEST_P(WebdeskEndWithTheQuestionOpen, TheProgramEndsCleanly) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        copy_running();
        ask_window_manager_to_close();
        ASSERT_NE(question_over_the_window(), nullptr);
        switch (GetParam().then) {
            case Then::sigterm:
                // The signal decides: the question goes at once, the copy stops safely, and the
                // window goes once it has.
                ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
                EXPECT_TRUE(soon([&] { return !dialog_left(is_question); }));
                EXPECT_EQ(destroys_, 0);
                break;
            case Then::window_destroyed:
                window_->destroy();
                break;
        }
        copy_ended();
        EXPECT_TRUE(
            eventually_within(SAFE_STOP_LIMIT, [&] { return destroys_ > 0 && !dialog_left(is_question); }));
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(, WebdeskEndWithTheQuestionOpen,
                         ::testing::Values(QuestionRow{"Sigterm", Then::sigterm},
                                           QuestionRow{"WindowDestroyed", Then::window_destroyed}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ky::webdesk::testing
