// The update check and install against a scripted update client, with the local time fixed at
// 2026-03-01 14:03:07 and every wait a millisecond long.
#include "tests/webdesk/window_fakes.h"

namespace ky::webdesk::testing {
namespace {

// In these tests only a check asked for by hand posts this. An automatic check goes straight to
// its outcome, so its expected lists leave it out.
const Value CHECKING = {{"state", "checking"}};
// Posted once the download is complete and before the installer is launched, so a launch that
// fails still has it ahead of its error.
const Value INSTALLING = {{"state", "installing"}};

// The page event for a found release. Only the version varies between tests; "current" is the
// running version, which a "nothing newer" answer reports as well.
Value available(const std::string& version) {
    return Value{{"state", "available"},
                 {"version", version},
                 {"notes", {"Faster copies", "Fixes"}},
                 {"size", 4096},
                 {"current", "2.0.1"}};
}

class WebdeskUpdateFlow : public WindowFixture {
  protected:
    // Waits until the check or install thread has given the busy flag back.
    static void wait_idle(WebDesk& desk) {
        // The worker thread clears the flag, so it is read under the state lock. A fatal assertion
        // in a helper returns from the helper only: after a timeout the failure is recorded, but
        // the calling test carries on.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(desk._lock);
            return !desk._update_busy;
        }));
    }
};

struct TimerCase {
    std::string name;
    bool update_check;
    std::string checked;
    bool checks;
};
void PrintTo(const TimerCase& row, std::ostream* out) { *out << row.name; }

// Each row stores a last-check time and runs the timer once. With the clock fixed at 14:03:07 on 1
// March, twenty hours back is 18:03:07 on 28 February, the latest stored time that still leads to
// a check.
class WebdeskUpdateFlowTimer : public WebdeskUpdateFlow, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(WebdeskUpdateFlowTimer, ChecksOnlyWhenTwentyHoursHavePassed) {
    const TimerCase& row = GetParam();
    auto desk = make_window_desk();
    desk->settings.set("update_check", row.update_check);
    desk->settings.set("update_checked", row.checked);
    desk->_update_timer();
    settle(desk);  // every thread it started has ended
    EXPECT_EQ(updates_->checks, row.checks ? 1 : 0);
    // A check that ran stores the fixed time; one that was held back leaves the stored text
    // exactly as it was.
    EXPECT_EQ(desk->settings["update_checked"], row.checks ? "2026-03-01T14:03:07" : row.checked);
    EXPECT_TRUE(update_events(*desk).empty());  // nothing newer: an automatic check is silent
}

// The limit is inclusive: 18:03:08 is 19:59:59 ago and waits, 18:03:07 is exactly twenty hours ago
// and checks. The time with a trailing "Z" lies only 3 minutes 7 seconds back, so its check shows
// that the whole text must parse and that unreadable text counts as due. The last row stores the
// same text as the first, so the setting alone stops it.
INSTANTIATE_TEST_SUITE_P(
    , WebdeskUpdateFlowTimer,
    ::testing::Values(TimerCase{"NeverChecked", true, "", true},
                      TimerCase{"NineteenHoursAgo", true, "2026-02-28T19:03:07", false},
                      TimerCase{"ASecondShortOfTwentyHours", true, "2026-02-28T18:03:08", false},
                      TimerCase{"ExactlyTwentyHoursAgo", true, "2026-02-28T18:03:07", true},
                      TimerCase{"TwoDaysAgo", true, "2026-02-27T09:00:00", true},
                      TimerCase{"UnreadableDate", true, "yesterday", true},
                      TimerCase{"DateWithTrailingText", true, "2026-03-01T14:00:00Z", true},
                      TimerCase{"CheckTurnedOff", false, "", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebdeskUpdateFlow, AManualCheckDuringTheAutomaticOnePostsNothing) {
    auto desk = make_window_desk();
    updates_->offered = release("2.0.2");
    // The gate keeps the first check inside the client, and with it the busy flag set, until the
    // test opens it.
    updates_->check_gate = std::make_shared<Event>();
    desk->check_update(false);
    // The second request must meet a check that is really under way, so the test waits for the
    // client to be entered.
    ASSERT_TRUE(eventually([&] { return updates_->checking.load(); }));

    desk->check_update(true);
    EXPECT_TRUE(update_events(*desk).empty());

    updates_->check_gate->set();
    wait_idle(*desk);
    settle(desk);
    EXPECT_EQ(updates_->checks, 1);
    EXPECT_EQ(updates_->agent_seen, "Kestrelyn");
    // The manual request joined nothing and queued nothing: one check ran, and its events are
    // those of an automatic one, without "checking".
    EXPECT_EQ(update_events(*desk), std::vector<Value>{available("2.0.2")});
    EXPECT_EQ(desk->update->version, "2.0.2");
}

// Who hears of a found release: the page unless it is the skipped one on an automatic check, and
// the tray while the window is hidden.
struct FoundCase {
    std::string name;
    std::string offered;
    bool manual;
    bool visible;
    bool with_tray;
    bool announced;
    bool notified;
};
void PrintTo(const FoundCase& row, std::ostream* out) { *out << row.name; }

// Every row has 2.0.2 skipped and differs in the version offered, who asked, and whether a window
// or a tray is there to hear of it.
class WebdeskUpdateFlowFound : public WebdeskUpdateFlow, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(WebdeskUpdateFlowFound, AnnouncesWhatTheUserShouldHear) {
    const FoundCase& row = GetParam();
    auto desk = make_window_desk();
    desk->settings.set("update_skip", "2.0.2");
    desk->visible = row.visible;
    // The tray is made in every row but attached only where the row asks for one, so its call list
    // can be compared in all of them.
    auto tray = std::make_shared<FakeTray>(tray_calls_, std::vector<desktop::TrayItem>{}, nullptr, false);
    if (row.with_tray) desk->tray = tray;
    updates_->offered = release(row.offered);

    desk->check_update(row.manual);
    wait_idle(*desk);
    settle(desk);

    std::vector<Value> expected;
    if (row.manual) expected.push_back(CHECKING);
    if (row.announced) expected.push_back(available(row.offered));
    EXPECT_EQ(update_events(*desk), expected);
    std::vector<std::string> notices;
    if (row.notified)
        notices.push_back("notify Kestrelyn update available | Kestrelyn " + row.offered + " is ready to install.");
    // The whole call list is compared, so a row without a notice also proves that the tray was
    // left alone.
    EXPECT_EQ(tray_calls_->calls(), notices);
    EXPECT_EQ(desk->update->version, row.offered);  // held, so it can still be installed
}

// The first row is hidden and has a tray, the setting in which 2.0.3 does notify, so its silence
// comes from the skip alone. The second offers the same 2.0.2 by hand, and the skip no longer
// counts.
INSTANTIATE_TEST_SUITE_P(
    , WebdeskUpdateFlowFound,
    ::testing::Values(FoundCase{"SkippedIsSilentOnTheAutomaticCheck", "2.0.2", false, false, true, false, false},
                      FoundCase{"SkippedIsAnnouncedWhenAsked", "2.0.2", true, true, true, true, false},
                      FoundCase{"NewerThanTheSkippedIsAnnounced", "2.0.3", false, true, true, true, false},
                      FoundCase{"HiddenAlsoNotifiesInTheTray", "2.0.3", false, false, true, true, true},
                      FoundCase{"HiddenWithoutATrayOnlyPosts", "2.0.3", false, false, false, true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebdeskUpdateFlow, AFailedManualCheckSaysSoAndChangesNothing) {
    auto desk = make_window_desk();
    // An old time that must survive the failure: a failed check does not count as one, so the next
    // automatic check stays due.
    desk->settings.set("update_checked", "2026-01-01T08:00:00");
    desk->update = release("2.0.2");
    updates_->check_error = "Could not resolve host";

    desk->check_update(true);
    wait_idle(*desk);
    settle(desk);
    EXPECT_EQ(update_events(*desk),
              (std::vector<Value>{CHECKING,
                                  {{"state", "error"},
                                   {"message", "Couldn't check for updates. Check your connection and try again."}}}));
    EXPECT_EQ(desk->settings["update_checked"], "2026-01-01T08:00:00");
    EXPECT_EQ(desk->update->version, "2.0.2");
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO webdesk: Update check failed");
    })) << ::testing::PrintToString(lines);

    // Asked again with nothing newer offered: "current", and the release is dropped.
    updates_->check_error.clear();
    // With no error and no offer the client answers that nothing is newer, which is a successful
    // check: it stores the time and clears the held release.
    updates_->offered.reset();
    desk->check_update(true);
    wait_idle(*desk);
    settle(desk);
    // Reading the events takes them, so this list holds the second check only. The version is the
    // running one, not the 2.0.2 just dropped.
    EXPECT_EQ(update_events(*desk), (std::vector<Value>{CHECKING, {{"state", "current"}, {"version", "2.0.1"}}}));
    EXPECT_FALSE(desk->update.has_value());
    EXPECT_EQ(desk->settings["update_checked"], "2026-03-01T14:03:07");
}

TEST_F(WebdeskUpdateFlow, InstallIsRefusedWithoutAReleaseWhileBusyAndInEveryBusyPhase) {
    auto desk = make_window_desk();
    EXPECT_FALSE(desk->install_update());  // nothing offered

    // From here on a release is held, so each later refusal has another cause: first the busy
    // flag, then, with the flag cleared, the phase alone.
    desk->update = release("2.0.2");
    desk->_update_busy = true;
    EXPECT_FALSE(desk->install_update());
    desk->_update_busy = false;
    for (const std::string_view phase : BUSY) {
        desk->phase = std::string(phase);
        EXPECT_FALSE(desk->install_update()) << phase;
    }
    settle(desk);
    // A refusal comes before any work: nothing was downloaded and the page heard nothing.
    EXPECT_EQ(updates_->downloads, 0);
    EXPECT_TRUE(update_events(*desk).empty());
}

TEST_F(WebdeskUpdateFlow, AFailedDownloadSaysWhyAndAnotherInstallIsAccepted) {
    auto desk = make_window_desk();
    desk->update = release("2.0.2");
    // "done" is not a busy phase, so a finished copy does not stand in the way of an install.
    desk->phase = "done";
    updates_->download_error = "The downloaded update didn't match its checksum, so it was discarded.";

    EXPECT_TRUE(desk->install_update());
    wait_idle(*desk);
    settle(desk);
    const auto events = update_events(*desk);
    ASSERT_EQ(events.size(), 2u);
    // Progress goes out after the other events of its batch, so the error comes first although the
    // download had already reached 300 of 300.
    EXPECT_EQ(events[0], (Value{{"state", "error"}, {"message", updates_->download_error}}));
    EXPECT_EQ(events[1], (Value{{"state", "downloading"}, {"received", 300}, {"total", 300}}));
    EXPECT_EQ(updates_->launches, 0);

    // No new check is needed: the failure kept the release and gave the busy flag back, so the
    // same install can be asked for again.
    updates_->download_error.clear();
    EXPECT_TRUE(desk->install_update());
    ASSERT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "destroy"); }));
    // No check ran in this test, so this is the download's agent. It carries the running version,
    // while a check sends the bare name.
    EXPECT_EQ(updates_->agent_seen, "Kestrelyn/2.0.1");
}

TEST_F(WebdeskUpdateFlow, InstallingComesBeforeTheLastProgressOfItsBatchAndThenTheProgramQuits) {
    auto desk = make_window_desk();
    desk->update = release("2.0.2");
    EXPECT_TRUE(desk->install_update());
    // The installer started, the pause passed, and quit took the closing path through the host.
    ASSERT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "destroy"); }));
    EXPECT_EQ(updates_->launches, 1);
    EXPECT_TRUE(desk->quitting);
    EXPECT_TRUE(desk->_closing);
    settle(desk);
    // "installing" was posted after the download finished, yet it precedes the progress, which
    // waits for the end of the batch.
    EXPECT_EQ(update_events(*desk),
              (std::vector<Value>{INSTALLING, {{"state", "downloading"}, {"received", 300}, {"total", 300}}}));
}

TEST_F(WebdeskUpdateFlow, AnInstallerThatCannotStartIsReportedAndTheProgramStays) {
    auto desk = make_window_desk();
    desk->update = release("2.0.2");
    updates_->launch_error = "Could not start the installer: Exec format error";

    EXPECT_TRUE(desk->install_update());
    wait_idle(*desk);
    settle(desk);
    const auto events = update_events(*desk);
    // The third event is the download's progress, placed last in the batch as in the other install
    // tests.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], INSTALLING);
    EXPECT_EQ(events[1], (Value{{"state", "error"}, {"message", updates_->launch_error}}));
    // Quitting depends on a successful launch. After a failed one the window gets no call at all,
    // so the user can read the error and try again.
    EXPECT_FALSE(desk->quitting);
    EXPECT_TRUE(host_->window_ops.calls().empty());

    updates_->launch_error.clear();
    EXPECT_TRUE(desk->install_update());
    ASSERT_TRUE(eventually([&] { return contains(host_->window_ops.calls(), "destroy"); }));
}

TEST_F(WebdeskUpdateFlow, SkipRemembersTheOfferedReleaseAndKeepsIt) {
    auto desk = make_window_desk();
    // Without a held release there is no version to remember, so the call leaves the setting
    // alone.
    desk->skip_update();
    EXPECT_EQ(desk->settings["update_skip"], "");
    desk->update = release("2.0.2");
    desk->skip_update();
    EXPECT_EQ(desk->settings["update_skip"], "2.0.2");
    // Skipping only stores the version. The release stays held, and install_update needs one, so
    // the user can still change their mind.
    EXPECT_TRUE(desk->update.has_value());
    EXPECT_TRUE(update_events(*desk).empty());
}

}  // namespace
}  // namespace ky::webdesk::testing
