// Starting a transfer: the refusals in their order, what a refusal leaves alone, and the start's
// own event and per-run state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::Item;
using testing::TransferFixture;

const std::vector<Item> ITEMS = {{1, "/DCIM/100APPLE/IMG_0001.JPG", 100},
                                 {2, "/DCIM/100APPLE/IMG_0002.HEIC", 2000},
                                 {3, "/DCIM/100APPLE/IMG_0003.MOV", 30000}};

struct RefusalRow {
    std::string name;
    std::function<void(WebDesk&, Value& ids)> arrange;  // under the state lock
    std::string message;
};
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

const std::vector<RefusalRow> REFUSALS = {
    // A running transfer is refused like a phone without a library, and comes before every other reason.
    {"running transfer", [](WebDesk& d, Value&) { d.phase = "copying"; d.refreshing = true; d.offline = "x"; },
     "Scan your iPhone first."},
    {"scanning", [](WebDesk& d, Value&) { d.phase = "scanning"; }, "Scan your iPhone first."},
    {"preparing", [](WebDesk& d, Value&) { d.phase = "preparing"; }, "Scan your iPhone first."},
    {"paused", [](WebDesk& d, Value&) { d.phase = "paused"; }, "Scan your iPhone first."},
    {"stopping", [](WebDesk& d, Value&) { d.phase = "stopping"; }, "Scan your iPhone first."},
    {"idle", [](WebDesk& d, Value&) { d.phase = "idle"; }, "Scan your iPhone first."},
    {"quiet rescan before offline",
     [](WebDesk& d, Value&) { d.refreshing = true; d.offline = "00008030-001A2B3C4D5E6F70"; },
     "Checking your iPhone for new photos. Try again in a moment."},
    {"offline", [](WebDesk& d, Value&) { d.offline = "00008030-001A2B3C4D5E6F70"; },
     "Reconnect your iPhone, then try again."},
    {"no library phone", [](WebDesk& d, Value&) { d.library_device.reset(); },
     "Reconnect your iPhone, then try again."},
    {"phone not ready while a library is shown", [](WebDesk& d, Value&) { d.device = {{"state", "searching"}}; },
     "Reconnect your iPhone, then try again."},
    {"phone not ready before an empty choice",
     [](WebDesk& d, Value& ids) { d.device = {{"state", "lost"}}; ids = Value::array(); },
     "Reconnect your iPhone, then try again."},
    {"offline before a library read again",
     [](WebDesk& d, Value&) { d.offline = "00008030-001A2B3C4D5E6F70"; d._library_generation = 8; },
     "Reconnect your iPhone, then try again."},
    // The page chose in library 7: read again, its ids name other items.
    {"library read again", [](WebDesk& d, Value&) { d._library_generation = 8; },
     "The library was just read again. Check your choice, then try again."},
    {"library read again before an empty choice",
     [](WebDesk& d, Value& ids) { d._library_generation = 8; ids = Value::array(); },
     "The library was just read again. Check your choice, then try again."},
    {"no ids", [](WebDesk&, Value& ids) { ids = Value::array(); }, "Choose at least one photo or video."},
    {"no id in the library", [](WebDesk&, Value& ids) { ids = {7, "8"}; }, "Choose at least one photo or video."},
    {"empty choice before a bad destination",
     [](WebDesk& d, Value& ids) { ids = {9}; d.settings.set("dest", "Pictures"); },
     "Choose at least one photo or video."},
    {"empty destination", [](WebDesk& d, Value&) { d.settings.set("dest", ""); },
     "Choose a folder on this PC to save to."},
    {"bare folder name", [](WebDesk& d, Value&) { d.settings.set("dest", "Pictures"); },
     "Choose a folder on this PC to save to."},
    {"relative path", [](WebDesk& d, Value&) { d.settings.set("dest", "relative/x"); },
     "Choose a folder on this PC to save to."},
};

class WebdeskTransferStartRefusals : public TransferFixture, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(WebdeskTransferStartRefusals, RefusesWithItsSentenceAndChangesNothing) {
    auto desk = make_transfer_desk();
    show_library(*desk, ITEMS, (data_.path() / "dest").string());
    Value ids = {1, 2};
    const auto previous_cancel = std::make_shared<Event>();
    std::string phase_before;
    {
        std::lock_guard lock(desk->_lock);
        desk->phase = "done";
        desk->result = {{"copied", 5}};
        desk->saved_files.add(1, "/old/IMG_0001.JPG");
        desk->cancel = previous_cancel;
        desk->_library_generation = 7;
        GetParam().arrange(*desk, ids);
        phase_before = desk->phase;
    }
    take_events(*desk);

    // As the page asks: the ids of the library 7 it shows.
    const Value answer = desk->start_transfer(ids, Value(7), /*automatic=*/false);

    EXPECT_EQ(answer.dump(), Value({{"ok", false}, {"message", GetParam().message}}).dump());
    std::lock_guard lock(desk->_lock);
    EXPECT_EQ(desk->phase, phase_before);
    EXPECT_EQ(desk->result.dump(), R"({"copied":5})");
    EXPECT_EQ(desk->saved_files.get(1), "/old/IMG_0001.JPG");
    EXPECT_EQ(desk->cancel, previous_cancel);
    EXPECT_FALSE(previous_cancel->is_set());
    EXPECT_TRUE(desk->_take_batch().empty()) << "a refusal sends nothing";
    EXPECT_EQ(transfers_made(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskTransferStartRefusals, ::testing::ValuesIn(REFUSALS),
                         ky::testing::CaseName());

class WebdeskTransferStart : public TransferFixture {};

TEST_F(WebdeskTransferStart, StartsWithTheChosenItemsInOrderDuplicatesCountingTwice) {
    auto desk = make_transfer_desk();
    // A destination that does not exist yet is accepted: the coordinator makes it.
    const std::string dest = (data_.path() / "nonexistent" / "new").string();
    show_library(*desk, ITEMS, dest);
    const auto previous_cancel = std::make_shared<Event>();
    {
        std::lock_guard lock(desk->_lock);
        desk->phase = "done";
        desk->result = {{"copied", 5}};
        desk->saved_files.add(1, "/old/IMG_0001.JPG");
        desk->cancel = previous_cancel;
        desk->disconnected = true;
        desk->_library_generation = 6;
    }
    body = [](testing::FakeTransfer& transfer) {
        return testing::summary(2, 0, 0, false, static_cast<std::int64_t>(transfer.options.items.size()));
    };

    // Text and fractional ids are whole numbers; 99 is not in the library and is dropped.
    const Value answer = desk->start_transfer(Value{3, "1", 99, 3.7}, Value("6"), /*automatic=*/true);
    EXPECT_EQ(answer.dump(), R"({"ok":true})");

    const Value done = wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
    const Value first = take_events(*desk)[0];
    // The page names the run's own folder from this event on (its free space is the disk's own).
    Value start = first;
    const Value folder = start[1]["dest"];
    start[1].erase("dest");
    EXPECT_EQ(
        start.dump(),
        Value::array(
            {"phase",
             {{"phase", "preparing"},
              {"count", 3},
              {"bytes", 60100},
              {"ids", {3, 1, 3}},
              {"library", 6},
              {"auto", true}}})
            .dump());
    EXPECT_EQ(folder["path"], dest);
    EXPECT_EQ(folder["label"], "nonexistent \u203A new");
    ASSERT_NE(transfer(), nullptr);
    EXPECT_EQ(transfer()->options.items,
              (std::vector<pull_engine::transfer_item>{{"/DCIM/100APPLE/IMG_0003.MOV", 30000},
                                                       {"/DCIM/100APPLE/IMG_0001.JPG", 100},
                                                       {"/DCIM/100APPLE/IMG_0003.MOV", 30000}}));
    EXPECT_EQ(done["result"]["total"], 3);
    EXPECT_EQ(done["result"]["auto"], true);
    EXPECT_EQ(done["result"]["disconnected"], false) << "a new run is not disconnected";
    EXPECT_TRUE(std::filesystem::is_directory(dest));
    std::lock_guard lock(desk->_lock);
    EXPECT_NE(desk->cancel, previous_cancel);
    EXPECT_FALSE(desk->saved_files.get(1)) << "the previous run's saved files are gone";
    EXPECT_EQ(desk->_run_library, 6u);
}

// The run, its screens, its "Open folder" and the saved-state check after it all name the folder
// it started with: a new destination waits until the run has ended.
TEST_F(WebdeskTransferStart, ANewDestinationIsRefusedFromTheStartToTheEndOfARun) {
    auto desk = make_transfer_desk();
    const std::string run_dest = (data_.path() / "run").string();
    const std::string other = (data_.path() / "other").string();
    show_library(*desk, ITEMS, run_dest);
    for (const char* phase : {"preparing", "copying", "paused", "stopping"}) {
        SCOPED_TRACE(phase);
        {
            std::lock_guard lock(desk->_lock);
            desk->phase = phase;
        }
        for (const auto& change : std::vector<std::function<void()>>{
                 [&] { desk->set_setting("dest", other); }, [&] { desk->choose_folder(); }}) {
            try {
                change();
                ADD_FAILURE() << "the change was taken";
            } catch (const Error& refused) {
                EXPECT_STREQ(refused.what(), "You can choose another folder when this copy has finished.");
            }
        }
        EXPECT_EQ(desk->settings["dest"], run_dest);
    }
    for (const char* phase : {"library", "done"}) {
        SCOPED_TRACE(phase);
        {
            std::lock_guard lock(desk->_lock);
            desk->phase = phase;
        }
        EXPECT_EQ(desk->set_setting("dest", other), other);
        desk->set_setting("dest", run_dest);
    }
}

TEST_F(WebdeskTransferStart, AnIdWithoutAWholeNumberFailsBeforeAnyChange) {
    auto desk = make_transfer_desk();
    show_library(*desk, ITEMS, (data_.path() / "dest").string());
    take_events(*desk);
    EXPECT_THROW(desk->start_transfer(Value{1, "one"}), std::exception);
    // The state lock was released on the way out.
    std::thread other([&] {
        ASSERT_TRUE(desk->_lock.try_lock());
        desk->_lock.unlock();
    });
    other.join();
    std::lock_guard lock(desk->_lock);
    EXPECT_EQ(desk->phase, "library");
    EXPECT_FALSE(desk->cancel);
    EXPECT_TRUE(desk->_take_batch().empty());
}

// The device watch tells of another phone while a copy starts: it decided to leave the library on
// the phase it read first, and the copy's start came before it acted. The copy owns the phase and
// the library from its start; the page must never hear "idle" in the middle of a run.
TEST_F(WebdeskTransferStart, AnotherPhoneSeenAsACopyStartsLeavesTheCopyItsPhaseAndLibrary) {
    auto desk = make_transfer_desk();
    show_library(*desk, ITEMS, (data_.path() / "dest").string());
    body = nullptr;  // the run lasts until it is stopped, after the watch has done its part
    const Value other_phone = {
        {"state", "ready"},
        {"busy", false},
        {"device", {{"udid", "00008101-000B11112222333E"}, {"transport", "USB"}, {"name", "Sam"}}}};
    // Holding the page event queue stops each thread at its first post: the watch's right after
    // it read the phase, the start inside the hold that changed it.
    std::unique_lock queue(desk->_event_lock);
    std::jthread watch([&] { desk->_device_changed(other_phone); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto watch_has_read = [&] {
        std::lock_guard lock(desk->_lock);
        return desk->device == other_phone;
    };
    while (!watch_has_read() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(watch_has_read());
    Value answer;
    std::jthread start([&] { answer = desk->start_transfer(Value{1, 2}); });
    // The start holds the state lock from its checks to its post: once it holds it, its phase is set
    // before the watch can look again.
    const auto start_holds_state = [&] {
        if (!desk->_lock.try_lock()) return true;
        desk->_lock.unlock();
        return false;
    };
    while (!start_holds_state() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue.unlock();
    watch.join();
    start.join();
    EXPECT_EQ(answer.dump(), R"({"ok":true})");
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_EQ(desk->library.size(), ITEMS.size()) << "the run's library was emptied under it";
    }
    desk->stop();
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
    const std::vector<std::string> seen = phases(*desk);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "idle"), 0) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "done");
}

}  // namespace
}  // namespace ky::webdesk
