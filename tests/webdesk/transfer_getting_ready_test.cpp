// A run while it gets ready, its coordinator held before its controller exists: the phone lost
// there ends it as a loss, like a loss while copying, and a run ended there leaves no receipt.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::FakeTransfer;
using testing::Item;
using testing::RecordingTray;

const std::vector<Item> LIBRARY = {{1, "/DCIM/100APPLE/IMG_0001.JPG", 1000},
                                   {2, "/DCIM/100APPLE/IMG_0002.JPG", 2000}};
const char* const NO_CONNECTION = "Couldn't keep a connection to your iPhone.";

class WebdeskRunGettingReady : public testing::TransferFixture {
  protected:
    std::string dest() const { return (data_.path() / "Photos").string(); }

    // As the engine's run goes without its phone: a stopped run ends stopped; one that runs
    // cannot reach the phone and fails every item.
    static pull_engine::transfer_summary run_without_phone(FakeTransfer& transfer) {
        const auto total = static_cast<std::int64_t>(transfer.options.items.size());
        if (transfer.was_stopped()) return testing::summary(0, 0, 0, true, total);
        for (const auto& [remote, size] : transfer.options.items) {
            transfer.failed.push_back({remote, size});
            transfer.options.failed_callback(remote, NO_CONNECTION);
        }
        return testing::summary(0, 0, total, false, total, {NO_CONNECTION});
    }

    static Value phone_record(const std::string& state) {
        return Value{{"state", state},
                     {"busy", false},
                     {"device", {{"udid", LIBRARY_PHONE}, {"transport", "USB"}, {"name", "Anna's iPhone"}}}};
    }
};

// The phone lost while the copy gets ready, as it starts, or while it copies, or lost as the engine
// ends its run on the lost connection while the watch still reports the phone ready (the watch's
// report comes after the run's end), or seen by both, the watch first: the same result (a
// disconnection, item 1 on the PC from before, nothing blamed), the disconnection logged once, the
// same tray notice of an automatic backup, and, plugged back, the same going on: the backup of what
// is not on the PC yet.
// A loss "as it starts" is a record the device watch handed over just before the copy began: its
// handler read the phase then ("library"), and marks the run only after the copy has begun.
TEST_F(WebdeskRunGettingReady, APhoneLostBeforeTheControllerExistsEndsTheRunAsALoss) {
    enum class Way { while_preparing, as_the_copy_starts, while_copying, engine_first, watch_and_engine };
    const char* const DROPPED = "Couldn't keep a connection to your iPhone. No iPhone found. Details: gone";
    Value results = Value::array();
    for (const Way way : {Way::while_preparing, Way::as_the_copy_starts, Way::while_copying,
                          Way::engine_first, Way::watch_and_engine}) {
        const bool while_preparing = way == Way::while_preparing || way == Way::as_the_copy_starts;
        SCOPED_TRACE(way == Way::while_preparing      ? "lost while preparing"
                     : way == Way::as_the_copy_starts ? "lost as the copy starts"
                     : way == Way::while_copying      ? "lost while copying"
                     : way == Way::engine_first       ? "the engine's run ends on the lost connection first"
                                                : "the watch sees the loss, then the engine ends on it");
        forget_events();
        std::filesystem::remove_all(dest());
        auto desk = make_transfer_desk(/*background=*/true);
        auto tray = std::make_shared<RecordingTray>();
        desk->tray = tray;
        show_library(*desk, LIBRARY, dest());
        desk->settings.set("report", false);  // a receipt's name differs from run to run
        desk->settings.set("auto_backup", Value{{LIBRARY_PHONE, "Anna's iPhone"}});
        record_saved_copy(dest(), LIBRARY[0]);
        const std::size_t first = transfers_made();
        // The row's own run is held: the events of an earlier row's would let this one go on.
        in_keep_awake.clear();
        leave_keep_awake.clear();
        hold_in_keep_awake = while_preparing;
        body = [&desk, way, DROPPED](FakeTransfer& transfer) {
            if (way == Way::while_copying || way == Way::watch_and_engine)
                desk->_device_changed(phone_record("lost"));
            if (way != Way::engine_first && way != Way::watch_and_engine) return run_without_phone(transfer);
            // As the engine ends a run whose phone's connection is gone for good: nothing it did
            // not reach is failed, and the loss is recorded.
            auto ended = testing::summary(
                0, 0, 0, false, static_cast<std::int64_t>(transfer.options.items.size()), {DROPPED});
            ended.connection_lost = DROPPED;
            return ended;
        };
        ASSERT_EQ(desk->start_transfer(Value::array({1, 2}), /*auto_run=*/true).dump(), R"({"ok":true})");
        if (while_preparing) {
            ASSERT_TRUE(in_keep_awake.wait(10.0));
            if (way == Way::as_the_copy_starts) {
                {
                    std::lock_guard lock(desk->_lock);
                    desk->device = phone_record("lost");
                }
                desk->_lost(/*phase_then=*/"library");
            } else {
                desk->_device_changed(phone_record("lost"));
            }
            hold_in_keep_awake = false;
            leave_keep_awake.set();
        }
        Value result = wait_phase(*desk, "done")["result"];
        wait_coordinator_gone(desk);
        // The watch reports the loss only now; it must not act on the run a second time.
        if (way == Way::engine_first) desk->_device_changed(phone_record("lost"));

        if (while_preparing) {
            EXPECT_EQ(phases(*desk), (std::vector<std::string>{"preparing", "done", "library"}))
                << "a run that lost its phone while getting ready never copies";
            EXPECT_EQ(transfer(first)->calls.calls(), (std::vector<std::string>{"stop", "run"}));
        }
        EXPECT_EQ(result["disconnected"], true) << result.dump();
        EXPECT_EQ(result["stopped"], true);
        EXPECT_EQ(result["onPc"], 1);
        EXPECT_EQ(result["failed"], 0);
        EXPECT_EQ(result["failures"].dump(), "[]");
        EXPECT_EQ(result["errors"].dump(), "[]");
        const std::string log = appended(*desk, "log").dump();
        const std::string line =
            "Your iPhone was disconnected, so the transfer stopped safely. Saved files are kept.";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "logged twice: " << log;
        EXPECT_EQ(tray->calls.calls(),
                  (std::vector<std::string>{
                      "Backup paused | Anna's iPhone disconnected. Kestrelyn continues when it's back."}));

        body = [](FakeTransfer& transfer) {
            return testing::summary(1, 0, 0, false, static_cast<std::int64_t>(transfer.options.items.size()));
        };
        forget_events();
        desk->_device_changed(phone_record("ready"));
        EXPECT_EQ(latest(*desk, "offline"), false);
        const Value again = wait_phase(*desk, "done");
        wait_coordinator_gone(desk);
        ASSERT_EQ(transfers_made(), first + 2);
        EXPECT_EQ(transfer(first + 1)->options.items,
                  (std::vector<pull_engine::transfer_item>{{LIBRARY[1].path, 2000}}))
            << "plugged back, the backup goes on with what is not on the PC";
        EXPECT_EQ(again["result"]["auto"], true);

        result.erase("elapsed");
        results.push_back(result);
    }
    for (std::size_t way = 1; way < results.size(); ++way)
        EXPECT_EQ(results[0].dump(), results[way].dump()) << way;
}

// A run stopped, or whose phone went, before its controller ran wrote no row: it leaves no receipt
// in the destination, as nothing else of it is there.
TEST_F(WebdeskRunGettingReady, ARunEndedBeforeItCopiesLeavesNoReceipt) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "phone lost" : "stopped");
        forget_events();
        std::filesystem::remove_all(dest());
        auto desk = make_transfer_desk();
        show_library(*desk, LIBRARY, dest());
        in_keep_awake.clear();
        leave_keep_awake.clear();
        hold_in_keep_awake = true;
        body = run_without_phone;
        ASSERT_EQ(desk->start_transfer(Value::array({1, 2})).dump(), R"({"ok":true})");
        ASSERT_TRUE(in_keep_awake.wait(10.0));
        if (lost)
            desk->_device_changed(phone_record("lost"));
        else
            desk->stop();
        hold_in_keep_awake = false;
        leave_keep_awake.set();
        const Value result = wait_phase(*desk, "done")["result"];
        wait_coordinator_gone(desk);

        EXPECT_EQ(result["report"], nullptr) << result.dump();
        EXPECT_EQ(result["stopped"], true);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest()), {}), 0)
            << "found " << std::filesystem::directory_iterator(dest())->path();
    }
}

}  // namespace
}  // namespace ky::webdesk
