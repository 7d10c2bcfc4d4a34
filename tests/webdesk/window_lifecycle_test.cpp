// The window's lifecycle against a recording host and a fake tray: what starts once, showing and
// hiding, and every way closing goes.
#include <barrier>
#include <future>

#include "tests/webdesk/window_fakes.h"

namespace ky::webdesk::testing {
namespace {

const Value PHONES = {{"00008030-001A", "Anna's iPhone"}};
const std::string STILL_RUNNING =
    "notify Kestrelyn is still running | It backs up your iPhone automatically. Right-click the tray icon to quit.";
const std::string CONFIRM =
    "confirm Stop the transfer? | Kestrelyn is still copying. Stop safely and close? Saved files are kept.";

class WebdeskWindowLifecycle : public WindowFixture {
  protected:
    // A desk whose page has loaded, with a phone for automatic backup.
    std::shared_ptr<WebDesk> ready_desk() {
        auto desk = make_window_desk();
        desk->settings.set("auto_backup", PHONES);
        desk->on_ready();
        return desk;
    }
    // One thread "ui-events", still one after a few of its cycles (a thread takes its name as it
    // starts).
    void expect_one_pump() {
        EXPECT_TRUE(eventually([] { return threads_named("ui-events") == 1; }));
        EXPECT_TRUE(clock_->wait_sleeps(clock_->sleeps(), 4));
        EXPECT_EQ(threads_named("ui-events"), 1);
    }
};

// The page's web process ends again and again: the page is loaded again each time, until the
// third end within a minute; then the person is told, while the window is shown, and opening the
// window loads the page again. Each end is one WARNING.
TEST_F(WebdeskWindowLifecycle, APageThatKeepsEndingIsLoadedAgainUntilTheThirdEndWithinAMinute) {
    const std::string TELL =
        "tell Kestrelyn's window stopped working | The page in Kestrelyn's window stopped three times "
        "within a minute, so Kestrelyn no longer reloads it. A copy that is running goes on to its safe end "
        "and keeps every saved file.\n\nTo get the window back, start Kestrelyn again. If it keeps "
        "stopping, quit Kestrelyn and start it again.";
    auto desk = make_window_desk();
    const auto ends = [&](double after, const std::vector<std::string>& ops) {
        clock_->advance(after);
        host_->gone = true;
        const std::size_t before = host_->window_ops.calls().size();
        desk->on_page_ended("WEBKIT_WEB_PROCESS_CRASHED");
        const std::vector<std::string> all = host_->window_ops.calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), ops)
            << "at +" << after << " s";
    };
    ends(0, {"reload page"});
    ends(20, {"reload page"});
    ends(20, {TELL});
    // A second start: the window is shown and its page loaded again.
    desk->show_window();
    EXPECT_EQ(host_->window_ops.calls().back(), "reload page");
    ends(10, {TELL});                 // four within a minute
    ends(15, {TELL});                 // the second, third and fourth within a minute of this one
    ends(61, {"reload page"});        // the one before is over a minute ago
    desk->hide_window();
    ends(1, {"reload page"});
    ends(1, {});                      // hidden: nobody to tell
    host_->window_ops.clear();
    desk->show_window();
    EXPECT_EQ(host_->window_ops.calls(),
              (std::vector<std::string>{"show", "restore", "style dark", "reload page"}));

    int warnings = 0;
    for (const std::string& line : log_lines()) {
        const std::string ended = "WARNING webdesk: The window's page ended (WEBKIT_WEB_PROCESS_CRASHED)";
        if (line == ended + "; loading it again.")
            ++warnings;
        else if (line.starts_with(ended + ", "))
            warnings += 100;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(warnings, 4 + 4 * 100);
}

TEST_F(WebdeskWindowLifecycle, ShownAndLoadedFromTwoThreadsStartEverythingOnce) {
    auto desk = make_window_desk();
    std::barrier both(2);
    std::jthread shown([&] {
        both.arrive_and_wait();
        desk->on_shown();
    });
    std::jthread loaded([&] {
        both.arrive_and_wait();
        desk->on_ready();
    });
    shown.join();
    loaded.join();

    EXPECT_TRUE(desk->started);
    expect_one_pump();
    EXPECT_EQ(count(calls_->calls(), "start"), 1);  // the device watch
    EXPECT_EQ(tray_calls_->calls(),
              (std::vector<std::string>{"make kestrelyn.png Open Kestrelyn Back up now - Quit Kestrelyn", "start"}));
    EXPECT_EQ(host_->window_ops.calls(), std::vector<std::string>{"style dark"});
    // The automatic update check starts on its own thread a while later.
    EXPECT_TRUE(eventually([&] { return updates_->checks == 1; }));

    // The tray's default action and first entry show the window.
    made_tray_->default_action();
    EXPECT_TRUE(desk->visible);
    EXPECT_EQ(host_->window_ops.calls(), (std::vector<std::string>{"style dark", "show", "restore", "style dark"}));
}

TEST_F(WebdeskWindowLifecycle, DemoStartsThePumpOnly) {
    auto desk = make_window_desk(/*demo=*/true);
    desk->on_shown();
    expect_one_pump();
    EXPECT_EQ(threads_named("auto-backup") + threads_named("update-check"), 0);
    EXPECT_FALSE(contains(calls_->calls(), "start"));
    EXPECT_TRUE(tray_calls_->calls().empty());
    EXPECT_EQ(desk->tray, nullptr);
    // No tray: closing closes.
    EXPECT_TRUE(desk->on_closing());
}

TEST_F(WebdeskWindowLifecycle, BackgroundStartStaysHiddenUntilOpenKestrelyn) {
    auto desk = make_window_desk(/*demo=*/false, /*background=*/true);
    EXPECT_FALSE(desk->visible);
    desk->on_ready();
    EXPECT_FALSE(desk->visible);
    EXPECT_TRUE(contains(tray_calls_->calls(), "start"));
    EXPECT_TRUE(host_->window_ops.calls().empty());

    made_tray_->click("Open Kestrelyn");
    EXPECT_TRUE(desk->visible);
    EXPECT_EQ(host_->window_ops.calls(), (std::vector<std::string>{"show", "restore", "style dark"}));
    desk->settings.set("theme", "light");
    desk->show_window();
    EXPECT_EQ(host_->window_ops.calls().back(), "style light");
}

TEST_F(WebdeskWindowLifecycle, ATrayThatCannotStartIsLoggedAndClosingCloses) {
    tray_fails_ = true;
    auto desk = ready_desk();
    EXPECT_EQ(desk->tray, nullptr);
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("ERROR webdesk: The tray icon is unavailable");
    })) << ::testing::PrintToString(lines);
    EXPECT_TRUE(desk->on_closing());
    EXPECT_FALSE(contains(host_->window_ops.calls(), "hide"));
}

// Without a tray icon nothing on screen says a hidden start runs: a notification says it, or, with
// no notification service, one log line; the page is told closing quits. A visible start and a
// tray that starts need neither.
struct NoTrayCase {
    std::string name;
    bool background;
    bool tray_fails;
    bool notice_fails;
    std::vector<std::string> notices;
    int log_lines;
};
void PrintTo(const NoTrayCase& row, std::ostream* out) { *out << row.name; }

const std::string RUNNING_NOTICE =
    "Kestrelyn is running | It backs up your iPhone automatically. Start Kestrelyn again to open its window.";

class WebdeskWindowLifecycleNoTray : public WebdeskWindowLifecycle,
                                     public ::testing::WithParamInterface<NoTrayCase> {};

TEST_P(WebdeskWindowLifecycleNoTray, AHiddenStartSaysHowToOpenTheWindow) {
    const NoTrayCase& row = GetParam();
    tray_fails_ = row.tray_fails;
    notice_fails_ = row.notice_fails;
    auto desk = make_window_desk(/*demo=*/false, row.background);
    desk->on_ready();
    EXPECT_EQ(notices_->calls(), row.notices);
    int said = 0;
    for (const std::string& line : log_lines()) {
        if (line.find("Start Kestrelyn again") == std::string::npos) continue;
        ++said;
        EXPECT_EQ(line, "WARNING webdesk: Kestrelyn is running. It backs up your iPhone automatically. Start "
                        "Kestrelyn again to open its window. (No notification could be shown: No notification "
                        "service.)");
    }
    EXPECT_EQ(said, row.log_lines);
    EXPECT_EQ(desk->no_tray.load(), row.tray_fails);
    EXPECT_EQ(desk->snapshot()["noTray"], row.tray_fails);
    // The page hears it from the pump, whenever it loaded.
    if (row.tray_fails) {
        EXPECT_TRUE(eventually([&] {
            for (const Value& batch : host_->batches())
                for (const Value& pair : batch)
                    if (pair == Value::array({"no_tray", true})) return true;
            return false;
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    , WebdeskWindowLifecycleNoTray,
    ::testing::Values(NoTrayCase{"HiddenWithoutTray", true, true, false, {RUNNING_NOTICE}, 0},
                      NoTrayCase{"HiddenWithoutTrayOrNotifications", true, true, true, {}, 1},
                      NoTrayCase{"ShownWithoutTray", false, true, false, {}, 0},
                      NoTrayCase{"HiddenWithTray", true, false, false, {}, 0}),
    [](const auto& info) { return info.param.name; });

// Each row leaves out one condition of hiding to the tray: closing really closes.
struct RealCloseCase {
    std::string name;
    bool tray_setting;
    Value phones;
    bool tray_fails;
    bool by_quit;
};
void PrintTo(const RealCloseCase& row, std::ostream* out) { *out << row.name; }

class WebdeskWindowLifecycleRealClose : public WebdeskWindowLifecycle,
                                        public ::testing::WithParamInterface<RealCloseCase> {};

TEST_P(WebdeskWindowLifecycleRealClose, StopsEverythingAndLetsTheWindowClose) {
    const RealCloseCase& row = GetParam();
    tray_fails_ = row.tray_fails;
    auto desk = make_window_desk();
    desk->settings.set("tray", row.tray_setting);
    desk->settings.set("auto_backup", row.phones);
    desk->on_ready();
    const auto scan_cancel = std::make_shared<Event>();
    const auto auto_cancel = std::make_shared<Event>();
    desk->cancel = scan_cancel;
    desk->_auto_cancel = auto_cancel;
    desk->controller = std::make_shared<RecordedStopTransfer>(calls_);
    calls_->clear();

    if (row.by_quit) {
        desk->quit();
        EXPECT_EQ(host_->window_ops.calls(), (std::vector<std::string>{"destroy asked", "destroy"}));
    } else {
        EXPECT_TRUE(desk->on_closing());
    }
    EXPECT_TRUE(desk->_closing);
    EXPECT_TRUE(scan_cancel->is_set());
    EXPECT_TRUE(auto_cancel->is_set());
    // The transfer, then the watch, then the thumbnails.
    EXPECT_EQ(calls_->calls(), (std::vector<std::string>{"transfer stop", "stop", "stop"}));
    EXPECT_EQ(contains(tray_calls_->calls(), "stop"), !row.tray_fails);
    EXPECT_FALSE(contains(host_->window_ops.calls(), "hide"));
    EXPECT_FALSE(contains(host_->window_ops.calls(), CONFIRM));
}

INSTANTIATE_TEST_SUITE_P(
    , WebdeskWindowLifecycleRealClose,
    ::testing::Values(RealCloseCase{"TraySettingOff", false, PHONES, false, false},
                      RealCloseCase{"NoPhoneForAutomaticBackup", true, Value::object(), false, false},
                      RealCloseCase{"NoTrayIcon", true, PHONES, true, false},
                      RealCloseCase{"QuitFromTheTray", true, PHONES, false, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebdeskWindowLifecycle, WithAutomaticBackupClosingHidesAndTellsOnce) {
    auto desk = ready_desk();
    EXPECT_FALSE(desk->on_closing());
    EXPECT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "hide"); }));
    EXPECT_FALSE(desk->visible);
    EXPECT_FALSE(desk->_closing);

    EXPECT_FALSE(desk->on_closing());
    EXPECT_TRUE(eventually([&] { return count(host_->window_ops.calls(), "hide") == 2; }));
    EXPECT_EQ(count(tray_calls_->calls(), STILL_RUNNING), 1);
    EXPECT_FALSE(contains(tray_calls_->calls(), "stop"));
    EXPECT_FALSE(contains(calls_->calls(), "stop"));
}

// Every phase of a running transfer asks first; a scan does not.
TEST_F(WebdeskWindowLifecycle, ClosingAsksOnlyWhileATransferRuns) {
    for (const std::string phase : {"preparing", "copying", "paused", "stopping", "scanning", "library"}) {
        SCOPED_TRACE(phase);
        host_->window_ops.clear();
        auto desk = make_window_desk();
        desk->phase = phase;
        EXPECT_TRUE(desk->on_closing());
        const bool transfer = phase != "scanning" && phase != "library";
        EXPECT_EQ(contains(host_->window_ops.calls(), CONFIRM), transfer);
    }
}

TEST_F(WebdeskWindowLifecycle, AScanIsCancelledWithoutAQuestion) {
    auto desk = make_window_desk();
    desk->phase = "scanning";
    const auto scan_cancel = std::make_shared<Event>();
    desk->cancel = scan_cancel;
    EXPECT_TRUE(desk->on_closing());
    EXPECT_TRUE(scan_cancel->is_set());
    EXPECT_TRUE(host_->window_ops.calls().empty());
}

TEST_F(WebdeskWindowLifecycle, QuitDuringATransferDeclinedKeepsTheWindowAndLaterHides) {
    auto desk = ready_desk();
    desk->phase = "copying";
    const auto transfer_cancel = std::make_shared<Event>();
    desk->cancel = transfer_cancel;
    host_->confirm_answer = false;

    made_tray_->click("Quit Kestrelyn");
    EXPECT_EQ(host_->window_ops.calls(), (std::vector<std::string>{"destroy asked", CONFIRM}));
    EXPECT_FALSE(desk->quitting);
    EXPECT_FALSE(desk->_closing);
    EXPECT_FALSE(transfer_cancel->is_set());

    // Automatic backup is on, so the next close hides again.
    EXPECT_FALSE(desk->on_closing());
    EXPECT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "hide"); }));
    EXPECT_EQ(count(host_->window_ops.calls(), CONFIRM), 1);

    // Quitting again and agreeing stops the transfer and closes.
    host_->confirm_answer = true;
    desk->quit();
    EXPECT_EQ(host_->window_ops.calls().back(), "destroy");
    EXPECT_TRUE(transfer_cancel->is_set());
    EXPECT_TRUE(desk->_closing);
}

// The copy ends while the person has not answered the close question: the question goes, as
// nothing is left to stop, and the close goes on as it does without a copy.
TEST_F(WebdeskWindowLifecycle, TheCloseQuestionGoesOnceTheCopyHasEnded) {
    auto desk = ready_desk();
    desk->phase = "copying";
    host_->confirm_stays_open = true;

    auto quit = std::async(std::launch::async, [&] { made_tray_->click("Quit Kestrelyn"); });
    ASSERT_TRUE(
        eventually([&] { return contains(host_->window_ops.calls(), CONFIRM); }, ky::testing::HANG_GUARD));
    {
        std::lock_guard lock(desk->_lock);
        desk->phase = "done";
    }
    ASSERT_EQ(quit.wait_for(ky::testing::HANG_GUARD), std::future_status::ready)
        << "the question stayed after the copy ended";
    quit.get();
    EXPECT_EQ(host_->window_ops.calls(),
              (std::vector<std::string>{"destroy asked", CONFIRM, "question gone", "destroy"}));
    EXPECT_TRUE(desk->_closing);
}

// Sleeps as the fixture's clock does, but waits on an event for real: the close's wait for the
// coordinator is what is under test.
class RealWaits : public FastClock {
  public:
    bool wait(const Event& event, double seconds) const override { return event.wait(seconds); }
};

// Each way of ending the program while a transfer's coordinator runs: the transfer is stopped,
// the window stays (showing the stop) through every further close, and closes only once the
// coordinator has ended.
struct SafeStopCase {
    std::string name;
    std::function<void(WebDesk&, FakeTray&)> close;
    bool asks;
};
void PrintTo(const SafeStopCase& row, std::ostream* out) { *out << row.name; }

class WebdeskWindowLifecycleSafeStop : public WebdeskWindowLifecycle,
                                       public ::testing::WithParamInterface<SafeStopCase> {};

TEST_P(WebdeskWindowLifecycleSafeStop, TheWindowClosesOnlyAfterTheTransferHasEnded) {
    const SafeStopCase& row = GetParam();
    Neighbours neighbours = window_fakes();
    neighbours.clock = std::make_shared<RealWaits>();
    auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
    desks_.push_back(desk);
    desk->window = host_;
    host_->closing = [weak = std::weak_ptr<WebDesk>(desk)] {
        const auto self = weak.lock();
        return !self || self->on_closing();
    };
    desk->on_ready();
    desk->phase = "copying";
    desk->cancel = std::make_shared<Event>();
    desk->controller = std::make_shared<RecordedStopTransfer>(calls_);
    const auto ended = std::make_shared<Event>();
    desk->_run_ended = ended;
    calls_->clear();
    host_->window_ops.clear();

    row.close(*desk, *made_tray_);
    EXPECT_EQ(contains(host_->window_ops.calls(), CONFIRM), row.asks);
    EXPECT_FALSE(contains(host_->window_ops.calls(), "destroy"));
    EXPECT_EQ(desk->_safe_close, SafeClose::stopping);
    EXPECT_FALSE(desk->_closing);  // the page still hears of the stop
    EXPECT_EQ(desk->phase, "stopping");
    EXPECT_TRUE(desk->cancel->is_set());
    EXPECT_EQ(calls_->calls(), std::vector<std::string>{"transfer stop"});
    // A transfer may not start behind the close's back.
    EXPECT_EQ(desk->start_transfer(Value::array({1}))["message"], "Kestrelyn is closing.");

    // Closing again, from anywhere, neither asks again nor closes.
    EXPECT_FALSE(desk->on_closing());
    desk->quit();
    EXPECT_EQ(count(host_->window_ops.calls(), CONFIRM), row.asks ? 1 : 0);
    EXPECT_FALSE(contains(host_->window_ops.calls(), "destroy"));

    ended->set();
    EXPECT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "destroy"); }));
    EXPECT_TRUE(desk->_closing);
    EXPECT_EQ(calls_->calls(), (std::vector<std::string>{"transfer stop", "transfer stop", "stop", "stop"}));
    EXPECT_TRUE(contains(tray_calls_->calls(), "stop"));
    EXPECT_EQ(count(host_->window_ops.calls(), CONFIRM), row.asks ? 1 : 0);
    settle(desk);
}

INSTANTIATE_TEST_SUITE_P(
    , WebdeskWindowLifecycleSafeStop,
    ::testing::Values(SafeStopCase{"CloseAnsweredYes", [](WebDesk& desk, FakeTray&) { desk.on_closing(); }, true},
                      SafeStopCase{"QuitFromTheTray", [](WebDesk&, FakeTray& tray) { tray.click("Quit Kestrelyn"); },
                                   true},
                      SafeStopCase{"EndAskedBySignal", [](WebDesk& desk, FakeTray&) { desk.terminate(); }, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebdeskWindowLifecycle, ATransferThatDoesNotStopInTimeIsLeftAndTheWindowCloses) {
    auto desk = make_window_desk();  // its clock lets every wait run out at once
    desk->phase = "copying";
    desk->controller = std::make_shared<RecordedStopTransfer>(calls_);
    desk->_run_ended = std::make_shared<Event>();

    EXPECT_FALSE(desk->on_closing());
    EXPECT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "destroy"); }));
    EXPECT_TRUE(desk->_closing);
    EXPECT_TRUE(contains(log_lines(), "WARNING webdesk: The transfer did not stop within 60 s; closing anyway."));
    settle(desk);
}

TEST_F(WebdeskWindowLifecycle, AnEndedTransferDoesNotHoldTheClose) {
    auto desk = make_window_desk();
    desk->phase = "done";
    desk->_run_ended = std::make_shared<Event>();
    desk->_run_ended->set();
    EXPECT_TRUE(desk->on_closing());
    EXPECT_EQ(desk->_safe_close, SafeClose::none);
}

}  // namespace
}  // namespace ky::webdesk::testing
