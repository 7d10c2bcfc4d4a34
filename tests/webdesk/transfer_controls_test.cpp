// The controls of a running transfer, also when one is held while the run ends; the way back to the
// library; and the finished notice.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/case_name.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::FakeTransfer;
using testing::RecordingTray;
using testing::TransferFixture;

struct ControlRow {
    std::string name;
    std::string call;
    std::string phase;
    bool with_controller;
    bool with_library;
    std::string phase_after;               // the phase before: nothing changed, no event
    std::vector<std::string> controller;   // the controller's calls
    bool cancel_set;
};
void PrintTo(const ControlRow& row, std::ostream* out) { *out << row.name; }

const std::vector<ControlRow> CONTROLS = {
    {"pause while preparing", "pause", "preparing", false, true, "preparing", {}, false},
    {"pause while paused", "pause", "paused", true, true, "paused", {}, false},
    {"pause while copying before the controller", "pause", "copying", false, true, "copying", {}, false},
    {"pause while copying", "pause", "copying", true, true, "paused", {"pause"}, false},
    {"resume while copying", "resume", "copying", true, true, "copying", {}, false},
    {"resume while paused", "resume", "paused", true, true, "copying", {"resume"}, false},
    {"stop while preparing", "stop", "preparing", false, true, "stopping", {}, true},
    {"stop while copying", "stop", "copying", true, true, "stopping", {"stop"}, true},
    {"stop while paused", "stop", "paused", true, true, "stopping", {"stop"}, true},
    {"stop while stopping", "stop", "stopping", true, true, "stopping", {}, false},
    {"stop when done", "stop", "done", false, true, "done", {}, false},
    {"stop in the library", "stop", "library", false, true, "library", {}, false},
    {"stop when idle", "stop", "idle", false, false, "idle", {}, false},
    {"back while in the library", "back_to_library", "library", false, true, "library", {}, false},
    {"back from done", "back_to_library", "done", false, true, "library", {}, false},
    {"back from done without a library", "back_to_library", "done", false, false, "idle", {}, false},
};

class WebdeskControls : public TransferFixture, public ::testing::WithParamInterface<ControlRow> {};

TEST_P(WebdeskControls, ActOnlyInTheirPhases) {
    const ControlRow& row = GetParam();
    auto desk = make_transfer_desk();
    auto transfer = std::make_shared<FakeTransfer>(pull_engine::TransferOptions{}, nullptr);
    auto cancel = std::make_shared<Event>();
    {
        std::lock_guard lock(desk->_lock);
        desk->phase = row.phase;
        if (row.with_controller) desk->controller = transfer;
        if (row.with_library) desk->library.emplace(1, MediaItem("/DCIM/100APPLE/IMG_0001.JPG", 10));
        desk->cancel = cancel;
        desk->auto_run = true;
    }

    if (row.call == "pause") desk->pause();
    if (row.call == "resume") desk->resume();
    if (row.call == "stop") desk->stop();
    if (row.call == "back_to_library") desk->back_to_library();

    const bool changed = row.phase_after != row.phase;
    std::lock_guard lock(desk->_lock);
    EXPECT_EQ(desk->phase, row.phase_after);
    EXPECT_EQ(transfer->calls.calls(), row.controller);
    EXPECT_EQ(cancel->is_set(), row.cancel_set);
    EXPECT_EQ(desk->auto_run, !(changed && row.call == "back_to_library"));
    const Value batch = desk->_take_batch();
    if (changed)
        EXPECT_EQ(batch.dump(), Value::array({Value::array({"phase", {{"phase", row.phase_after}}})}).dump());
    else
        EXPECT_TRUE(batch.empty()) << batch.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskControls, ::testing::ValuesIn(CONTROLS), ky::testing::CaseName());

// A control held inside the controller, after its change of the phase, while the test's thread
// makes other controls and the run ends: the page must hear the phases in the order the program
// set them, so its last phase is the program's, "done", never the held control's.
struct RaceRow {
    std::string name;
    std::vector<std::string> before;  // controls made first, one after the other
    std::string held;                 // the control held in the controller
    std::vector<std::string> racing;  // controls made while it is held
    std::vector<std::string> page_phases;
};
void PrintTo(const RaceRow& row, std::ostream* out) { *out << row.name; }

const std::vector<RaceRow> RACES = {
    {"a stop overtaken by the run's end", {}, "stop", {}, {"preparing", "copying", "stopping", "done"}},
    {"a pause overtaken by a stop and the run's end", {}, "pause", {"stop"},
     {"preparing", "copying", "paused", "stopping", "done"}},
    {"a resume overtaken by a stop and the run's end", {"pause"}, "resume", {"stop"},
     {"preparing", "copying", "paused", "copying", "stopping", "done"}},
};

void control(WebDesk& desk, const std::string& call) {
    if (call == "pause") desk.pause();
    if (call == "resume") desk.resume();
    if (call == "stop") desk.stop();
}

// A desk copying one photo in a run that lasts until it is stopped, its controls then made one
// against another.
class HeldControlFixture : public TransferFixture {
  protected:
    void copy_until_stopped(WebDesk& desk, std::shared_ptr<FakeTransfer>& run) {
        show_library(desk, {{1, "/DCIM/100APPLE/IMG_0001.JPG", 1000}}, (data_.path() / "Photos").string());
        body = nullptr;
        ASSERT_EQ(desk.start_transfer(Value::array({1})).dump(), R"({"ok":true})");
        ASSERT_FALSE(wait_phase(desk, "copying").is_null());
        run = transfer();
        ASSERT_NE(run, nullptr);
    }
};

class WebdeskControlsRace : public HeldControlFixture, public ::testing::WithParamInterface<RaceRow> {};

TEST_P(WebdeskControlsRace, ThePageEndsOnTheProgramsPhase) {
    const RaceRow& row = GetParam();
    auto desk = make_transfer_desk();
    std::shared_ptr<FakeTransfer> run;
    ASSERT_NO_FATAL_FAILURE(copy_until_stopped(*desk, run));

    for (const std::string& call : row.before) control(*desk, call);
    run->hold_next(row.held);
    std::jthread held([&desk, &row] { control(*desk, row.held); });
    ASSERT_TRUE(run->wait_held()) << row.held << " never reached the controller";
    for (const std::string& call : row.racing) control(*desk, call);
    // The run ends while the held control has not returned.
    ASSERT_FALSE(wait_phase(*desk, "done").is_null());
    run->let_go();
    held.join();
    wait_coordinator_gone(desk);

    std::string program_phase;
    {
        std::lock_guard lock(desk->_lock);
        program_phase = desk->phase;
    }
    EXPECT_EQ(program_phase, "done");
    const std::vector<std::string> page_phases = phases(*desk);
    ASSERT_FALSE(page_phases.empty());
    EXPECT_EQ(page_phases.back(), program_phase) << "the page was left on another phase than the program's";
    EXPECT_EQ(page_phases, row.page_phases);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskControlsRace, ::testing::ValuesIn(RACES), ky::testing::CaseName());

// Two quick clicks: the first control has changed the phase but not yet reached the engine when
// the second changes it back and reaches the engine. The engine must end where the page does: held
// after Pause, running after Resume.
struct OrderRow {
    std::string name;
    std::vector<std::string> before;
    std::string held;    // reaches the controller late
    std::string racing;  // made while it is on its way
    std::string phase;   // the program's and the page's phase at the end
};
void PrintTo(const OrderRow& row, std::ostream* out) { *out << row.name; }

const std::vector<OrderRow> ORDERS = {
    {"a resume late to the engine and a pause after it", {"pause"}, "resume", "pause", "paused"},
    {"a pause late to the engine and a resume after it", {}, "pause", "resume", "copying"},
};

class WebdeskControlsOrder : public HeldControlFixture, public ::testing::WithParamInterface<OrderRow> {};

TEST_P(WebdeskControlsOrder, TheEngineEndsWhereThePageDoes) {
    const OrderRow& row = GetParam();
    auto desk = make_transfer_desk();
    std::shared_ptr<FakeTransfer> run;
    ASSERT_NO_FATAL_FAILURE(copy_until_stopped(*desk, run));

    for (const std::string& call : row.before) control(*desk, call);
    run->hold_next(row.held, FakeTransfer::HoldAt::before_acting);
    std::jthread held([&desk, &row] { control(*desk, row.held); });
    ASSERT_TRUE(run->wait_held()) << row.held << " never reached the controller";
    // The racing control may have to wait for the one on its way; it runs on its own thread.
    std::jthread racing([&desk, &row] { control(*desk, row.racing); });
    // The racing control has changed the phase once the program's phase is the one it sets.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool set = false; !set && std::chrono::steady_clock::now() < limit;) {
        {
            std::lock_guard lock(desk->_lock);
            set = desk->phase == row.phase;
        }
        if (!set) std::this_thread::yield();
    }
    run->let_go();
    held.join();
    racing.join();

    std::string last_call;
    for (const std::string& call : run->calls.calls())
        if (call == "pause" || call == "resume") last_call = call;
    EXPECT_EQ(last_call, row.phase == "paused" ? "pause" : "resume")
        << "the engine was left " << (last_call == "pause" ? "paused" : "running") << " while the page shows "
        << row.phase;
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_EQ(desk->phase, row.phase);
    }
    const std::vector<std::string> page_phases = phases(*desk);
    ASSERT_FALSE(page_phases.empty());
    EXPECT_EQ(page_phases.back(), row.phase);
    desk->stop();
    wait_coordinator_gone(desk);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskControlsOrder, ::testing::ValuesIn(ORDERS), ky::testing::CaseName());

struct NoticeRow {
    std::string name;
    bool visible;
    bool with_tray;
    Value result;
    std::string device_name;
    std::vector<std::string> notices;
};
void PrintTo(const NoticeRow& row, std::ostream* out) { *out << row.name; }

Value outcome(std::int64_t copied, std::int64_t failed, Value errors, bool disconnected) {
    return {{"copied", copied}, {"failed", failed}, {"errors", std::move(errors)}, {"disconnected", disconnected}};
}

const std::vector<NoticeRow> NOTICES = {
    {"shown window", true, true, outcome(3, 0, Value::array(), false), "Anna", {}},
    {"no tray icon", false, false, outcome(3, 0, Value::array(), false), "Anna", {}},
    {"lost phone wins over failures", false, true, outcome(1, 2, {"x"}, true), "Anna",
     {"Backup paused | Anna disconnected. Kestrelyn continues when it's back."}},
    {"errors without failures", false, true, outcome(4, 0, {"The checkpoint could not be read."}, false), "Anna",
     {"Backup needs attention | 4 saved, 0 couldn't be copied. Open Kestrelyn to retry."}},
    {"grouped counts", false, true, outcome(12345, 3, Value::array(), false), "Anna",
     {"Backup needs attention | 12,345 saved, 3 couldn't be copied. Open Kestrelyn to retry."}},
    {"nothing copied", false, true, outcome(0, 0, Value::array(), false), "Anna", {}},
    {"complete", false, true, outcome(1234, 0, Value::array(), false), "Anna",
     {"Backup complete | Saved 1,234 new photos and videos from Anna."}},
    {"no phone name", false, true, outcome(0, 0, Value::array(), true), "",
     {"Backup paused | your iPhone disconnected. Kestrelyn continues when it's back."}},
};

class WebdeskControlsNotice : public TransferFixture, public ::testing::WithParamInterface<NoticeRow> {};

TEST_P(WebdeskControlsNotice, SumsUpARunThatEndedOutOfSight) {
    const NoticeRow& row = GetParam();
    auto desk = make_transfer_desk(/*background=*/!row.visible);
    auto tray = std::make_shared<RecordingTray>();
    {
        std::lock_guard lock(desk->_lock);
        if (row.with_tray) desk->tray = tray;
        desk->result = row.result;
    }
    desk->_finished_notice(LibraryDevice{"00008030-001A2B3C4D5E6F70", "USB", row.device_name});
    EXPECT_EQ(tray->calls.calls(), row.notices);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskControlsNotice, ::testing::ValuesIn(NOTICES), ky::testing::CaseName());

}  // namespace
}  // namespace ky::webdesk
