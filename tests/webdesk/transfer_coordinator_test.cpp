// The coordinator of a transfer with a scripted controller: its phases, the result, the engine's
// reports turned into page events, its failures, and a stop that races the controller's start.
#include <atomic>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/support/case_name.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using pull_engine::saved_file_result;
using pull_engine::transfer_summary;
using pull_engine::worker_status;
using testing::FakeTransfer;
using testing::Item;
using testing::RecordingTray;
using testing::TransferFixture;

std::vector<Item> items(int count) {
    std::vector<Item> made;
    for (int n = 1; n <= count; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "/DCIM/100APPLE/IMG_%04d.JPG", n);
        made.push_back({n, name, 1000 * n});
    }
    return made;
}

Value all_ids(int count) {
    Value ids = Value::array();
    for (int n = 1; n <= count; ++n) ids.push_back(n);
    return ids;
}

std::vector<std::string> keys_of(const Value& record) {
    std::vector<std::string> keys;
    for (auto entry = record.begin(); entry != record.end(); ++entry) keys.push_back(entry.key());
    return keys;
}

class WebdeskCoordinator : public TransferFixture {
  protected:
    // Starts a transfer of every item and waits until its run is over; answers the "done" payload.
    Value run_all(const std::shared_ptr<WebDesk>& desk, int count) {
        EXPECT_EQ(desk->start_transfer(all_ids(count)).dump(), R"({"ok":true})");
        const Value done = wait_phase(*desk, "done");
        wait_coordinator_gone(desk);
        return done;
    }
    std::string dest() const { return (data_.path() / "Photos").string(); }
};

TEST_F(WebdeskCoordinator, RunsThroughCopyingToDoneAndTurnsReportsIntoEvents) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(3), data_.path().string() + "/x/../Photos/");
    desk->settings.set("workers", 5);
    desk->settings.set("heic", true);
    desk->settings.set("delete_heic", true);
    desk->settings.set("flatten", false);
    body = [this](FakeTransfer& transfer) {
        const auto& o = transfer.options;
        o.worker_callback(1, testing::worker("copying", "IMG_0002.JPG"));
        o.worker_callback(2, testing::worker("converting", "IMG_0001.JPG"));
        o.worker_callback(3, testing::worker("copying", ""));
        o.success_callback(testing::saved_file("/DCIM/100APPLE/IMG_0001.JPG", dest() + "/IMG_0001.JPG", 1000));
        o.manifest_writer("/DCIM/100APPLE/IMG_0001.JPG", dest() + "/IMG_0001.JPG", 1000, true, 2,
                          std::nullopt);
        clock_->advance(2.0);
        o.stats_callback.full()(1, 3, 0.5, 1000, 6000, 500.0);
        o.worker_callback(2, testing::worker("ok", "IMG_0001.JPG"));
        o.success_callback(testing::saved_file("/DCIM/100APPLE/IMG_0002.JPG", dest() + "/IMG_0002.JPG", 2000));
        o.failed_callback("/DCIM/100APPLE/IMG_0003.JPG", "The phone stopped answering.");
        o.log_callback("Transfer finished.");
        transfer.failed = {{"/DCIM/100APPLE/IMG_0003.JPG", 3000}};
        return testing::summary(1, 1, 1, false, 3, {"One file failed."});
    };

    const Value done = run_all(desk, 3);

    EXPECT_EQ(phases(*desk), (std::vector<std::string>{"preparing", "copying", "done"}));
    const Value& result = done["result"];
    EXPECT_EQ(keys_of(done), (std::vector<std::string>{"phase", "result"}));
    EXPECT_EQ(keys_of(result),
              (std::vector<std::string>{"copied",      "skipped",  "failed",      "total",        "bytes",
                                        "copiedBytes", "onPc",     "libraryOnPc", "elapsed",      "errors",
                                        "failures",    "warnings", "stopped",     "disconnected", "report",
                                        "dest",        "fan",      "library",     "savedVersion", "auto"}));
    EXPECT_EQ(result["copied"], 1);
    EXPECT_EQ(result["skipped"], 1);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(result["total"], 3);
    EXPECT_EQ(result["bytes"], 3000) << "the two items that are on the PC, a reused copy included";
    EXPECT_EQ(result["errors"].dump(), R"(["One file failed."])");
    EXPECT_EQ(result["failures"].dump(), R"([[3,"IMG_0003.JPG","The phone stopped answering."]])")
        << "each failure with the engine's own text, as its receipt row has it";
    EXPECT_EQ(result["stopped"], false);
    EXPECT_EQ(result["dest"], data_.path().string() + "/x/../Photos/") << "as set";
    EXPECT_EQ(result["fan"].dump(), "[1,2]");
    EXPECT_EQ(result["auto"], false);
    EXPECT_TRUE(std::regex_match(result["report"].get<std::string>(),
                                 std::regex(".*/Photos/transfer_\\d{8}_\\d{6}_[0-9a-f]{8}\\.csv")))
        << result["report"];
    EXPECT_TRUE(std::filesystem::exists(result["report"].get<std::string>()));
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_EQ(desk->result.dump(), result.dump());
        EXPECT_EQ(desk->phase, "done");
        EXPECT_FALSE(desk->controller);
    }

    // The controller got the run's settings and the library's phone.
    const auto& o = transfer()->options;
    EXPECT_EQ(o.dest_root, dest());
    EXPECT_EQ(o.num_workers.convert(), 5);
    EXPECT_FALSE(o.flatten);
    EXPECT_TRUE(o.convert_heic);
    EXPECT_TRUE(o.delete_heic_after_convert);
    EXPECT_FALSE(o.keep_heic_original);
    EXPECT_TRUE(o.manifest_writer);
    EXPECT_FALSE(o.progress_callback);
    EXPECT_EQ(o.device_id, "00008030-001A2B3C4D5E6F70");
    EXPECT_EQ(o.connection_type, "USB");
    EXPECT_EQ(calls_->calls().back(), "close receipt");

    // Events of the engine's reports: appended items, the newest progress and current files.
    EXPECT_EQ(appended(*desk, "item_done").dump(), "[1,2]");
    EXPECT_EQ(appended(*desk, "item_failed").dump(), R"([[3,"IMG_0003.JPG","The phone stopped answering."]])");
    EXPECT_EQ(latest(*desk, "last_saved").dump(), R"({"id":2,"name":"IMG_0002.JPG","bytes":2000})");
    EXPECT_EQ(latest(*desk, "current").dump(), R"(["IMG_0002.JPG"])")
        << "worker 2 left with ok; worker 3 copies a file without a name";
    const Value progress = latest(*desk, "progress");
    EXPECT_EQ(keys_of(progress),
              (std::vector<std::string>{"completed", "total", "bytes", "totalBytes", "speed", "elapsed", "eta"}));
    // The run's own ticker may post the figures of the moment after the engine's last report, so
    // the newest progress is whichever came last; its time left follows from its own figures.
    const double speed = progress["speed"].get<double>();
    const double left = progress["totalBytes"].get<double>() - progress["bytes"].get<double>();
    if (speed > 0 && left > 0)
        EXPECT_DOUBLE_EQ(progress["eta"].get<double>(), left / speed) << progress.dump();
    else
        EXPECT_TRUE(progress["eta"].is_null()) << progress.dump();
    EXPECT_TRUE(appended(*desk, "log").dump().find("Transfer finished.") != std::string::npos);

    // Keep-awake was asked for and withdrawn by the coordinator's own thread.
    EXPECT_EQ(awake_calls.calls(),
              (std::vector<std::string>{"enter transfer-coordinator", "leave transfer-coordinator"}));
}

struct WorkerRow {
    std::string name;
    std::string status;
    bool listed;
};
void PrintTo(const WorkerRow& row, std::ostream* out) { *out << row.name; }

class WebdeskCoordinatorWorkers : public WebdeskCoordinator, public ::testing::WithParamInterface<WorkerRow> {};

TEST_P(WebdeskCoordinatorWorkers, OnlyCopyingAndConvertingWorkersAreListed) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    body = [](FakeTransfer& transfer) {
        transfer.options.worker_callback(1, testing::worker("copying", "A.JPG"));
        transfer.options.worker_callback(2, testing::worker("copying", "B.JPG"));
        transfer.options.worker_callback(1, testing::worker(GetParam().status, "C.JPG"));
        return transfer_summary{};
    };
    run_all(desk, 1);
    EXPECT_EQ(latest(*desk, "current").dump(), GetParam().listed ? R"(["B.JPG","C.JPG"])" : R"(["B.JPG"])");
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskCoordinatorWorkers,
                         ::testing::Values(WorkerRow{"copying", "copying", true},
                                           WorkerRow{"converting", "converting", true},
                                           WorkerRow{"ok", "ok", false}, WorkerRow{"skipped", "skipped", false},
                                           WorkerRow{"failed", "failed", false}, WorkerRow{"idle", "idle", false},
                                           WorkerRow{"stopped", "stopped", false},
                                           WorkerRow{"reconnecting", "reconnecting", false}),
                         ky::testing::CaseName());

struct EtaRow {
    std::string name;
    std::int64_t done;
    std::int64_t total;
    double seconds;  // of copying, when the report comes
    Value eta;
};
void PrintTo(const EtaRow& row, std::ostream* out) { *out << row.name; }

class WebdeskCoordinatorEta : public WebdeskCoordinator, public ::testing::WithParamInterface<EtaRow> {};

TEST_P(WebdeskCoordinatorEta, EtaOnlyWithSpeedAndBytesLeft) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    body = [this](FakeTransfer& transfer) {
        // Every byte done was read from the phone over the seconds of the row.
        transfer.options.success_callback(
            testing::saved_file("/DCIM/100APPLE/IMG_0001.JPG", "/x", GetParam().done));
        clock_->advance(GetParam().seconds);
        transfer.options.stats_callback.full()(0, 1, 0.0, GetParam().done, GetParam().total, 0.0);
        return transfer_summary{};
    };
    run_all(desk, 1);
    EXPECT_EQ(latest(*desk, "progress")["eta"].dump(), GetParam().eta.dump());
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskCoordinatorEta,
                         ::testing::Values(EtaRow{"bytes left", 4000, 6000, 2.0, 1.0},
                                           // Half a second of reading says more of opening files than
                                           // of the phone's pace.
                                           EtaRow{"too soon", 1000, 5000, 0.5, nullptr},
                                           EtaRow{"no speed", 1000, 5000, 0.0, nullptr},
                                           EtaRow{"all done", 5000, 5000, 2.5, nullptr}),
                         ky::testing::CaseName());

// A re-copy of what is already on the PC reads nothing from the phone: the engine counts a kept
// copy as done, but the speed the page shows (over one second here) and the size of the result
// count only what was read.
struct CopiedRow {
    std::string name;
    std::vector<bool> reused;  // per item of 1000 and 2000 bytes, in that order
    double speed;              // the engine reports 3000 bytes/s over all of them
    std::int64_t copied_bytes;
};
void PrintTo(const CopiedRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskCoordinatorCopiedBytes : public WebdeskCoordinator,
                                      public ::testing::WithParamInterface<CopiedRow> {};

TEST_P(WebdeskCoordinatorCopiedBytes, SpeedAndSizeCountOnlyBytesReadFromThePhone) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(2), dest());
    body = [this](FakeTransfer& transfer) {
        std::int64_t done = 0;
        for (std::size_t i = 0; i < GetParam().reused.size(); ++i) {
            const std::int64_t bytes = 1000 * static_cast<std::int64_t>(i + 1);
            char path[64];
            std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04zu.JPG", i + 1);
            pull_engine::saved_file_result saved = testing::saved_file(path, "/x", bytes);
            saved.reused = GetParam().reused[i];
            transfer.options.success_callback(saved);
            done += bytes;
        }
        clock_->advance(1.0);
        transfer.options.stats_callback.full()(2, 2, 0.0, done, 3000, static_cast<double>(done));
        return transfer_summary{};
    };
    const Value result = run_all(desk, 2)["result"];
    const Value progress = latest(*desk, "progress");
    EXPECT_DOUBLE_EQ(progress["speed"].get<double>(), GetParam().speed);
    EXPECT_EQ(result["copiedBytes"], GetParam().copied_bytes);
    EXPECT_EQ(result["bytes"], 3000) << "both items are on the PC";
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskCoordinatorCopiedBytes,
                         ::testing::Values(CopiedRow{"all copied", {false, false}, 3000.0, 3000},
                                           CopiedRow{"all kept", {true, true}, 0.0, 0},
                                           CopiedRow{"one of each", {true, false}, 2000.0, 2000}),
                         ky::testing::CaseName());

// A photo saved without its JPEG is saved, not failed: the result names it with the engine's
// reason for the done screen, and the activity log says it.
TEST_F(WebdeskCoordinator, APhotoSavedWithoutItsJpegIsToldWithItsReason) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    const std::string reason = "This photo was saved as HEIC; it could not be converted to JPEG.";
    body = [this, reason](FakeTransfer& transfer) {
        saved_file_result saved =
            testing::saved_file("/DCIM/100APPLE/IMG_0001.JPG", dest() + "/IMG_0001.JPG", 1000);
        saved.warning = reason;
        transfer.options.success_callback(saved);
        return testing::summary(1, 0, 0, false, 1);
    };
    const Value result = run_all(desk, 1)["result"];
    EXPECT_EQ(result["warnings"].dump(), Value::array({Value::array({1, "IMG_0001.JPG", reason})}).dump());
    EXPECT_EQ(result["failures"].dump(), "[]");
    EXPECT_EQ(result["fan"].dump(), "[1]");
    EXPECT_NE(appended(*desk, "log").dump().find("IMG_0001.JPG: " + reason), std::string::npos);
}

// A large video takes minutes and the engine reports after each file only: in between, the page
// hears the figures of the moment, with what has been read of the files in flight; a pause stands
// the run's clock still, so the elapsed time and the speed are those of copying.
TEST_F(WebdeskCoordinator, BetweenReportsTheBytesInFlightGoOutAndAPauseIsLeftOutOfTheTime) {
    constexpr std::int64_t MIB = 1 << 20;
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    body = {};  // runs until stopped
    ASSERT_EQ(desk->start_transfer(all_ids(1)).dump(), R"({"ok":true})");
    wait_phase(*desk, "copying");
    const auto reading = [](std::int64_t in_flight) {
        return pull_engine::live_progress{.total = 1, .bytes_total = 300 * MIB, .bytes_in_flight = in_flight};
    };

    transfer()->set_figures(reading(20 * MIB));
    clock_->advance(4.0);
    Value progress = progress_when(*desk, [](const Value& p) { return p["elapsed"] == 4.0; });
    EXPECT_EQ(progress["completed"], 0);
    EXPECT_EQ(progress["total"], 1);
    EXPECT_EQ(progress["bytes"], 20 * MIB) << "what has been read of the file in flight";
    EXPECT_EQ(progress["totalBytes"], 300 * MIB);
    EXPECT_DOUBLE_EQ(progress["speed"].get<double>(), 5.0 * MIB);
    EXPECT_DOUBLE_EQ(progress["eta"].get<double>(), 56.0);

    desk->pause();
    clock_->advance(100.0);
    desk->resume();
    clock_->advance(2.0);
    transfer()->set_figures(reading(30 * MIB));
    progress = progress_when(*desk, [](const Value& p) { return p["bytes"] == 30 * MIB; });
    EXPECT_DOUBLE_EQ(progress["elapsed"].get<double>(), 6.0) << "the 100 s paused are left out";
    EXPECT_DOUBLE_EQ(progress["speed"].get<double>(), 5.0 * MIB);
    EXPECT_DOUBLE_EQ(progress["eta"].get<double>(), 54.0);

    desk->stop();
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
}

// The phone is unplugged while a large video is read and plugged back: the bytes in flight of
// the video leave the engine's count and are read again. The page's bytes never fall, and while
// the copy waits for its phone it is told so in place of a speed and a time left.
TEST_F(WebdeskCoordinator, AReconnectNeverTurnsTheBytesBackAndShowsNoTimeLeftWhileItLasts) {
    constexpr std::int64_t MIB = 1 << 20;
    auto desk = make_transfer_desk();
    show_library(*desk, items(3), dest());
    body = {};  // runs until stopped
    ASSERT_EQ(desk->start_transfer(all_ids(3)).dump(), R"({"ok":true})");
    wait_phase(*desk, "copying");
    // Two photos of 1 MiB saved, and what has been read of the video.
    const auto reading = [](std::int64_t in_flight) {
        return pull_engine::live_progress{.completed = 2,
                                          .total = 3,
                                          .bytes_done = 2 * MIB,
                                          .bytes_total = 302 * MIB,
                                          .bytes_copied = 2 * MIB,
                                          .bytes_in_flight = in_flight};
    };
    const pull_engine::TransferOptions& engine = transfer()->options;

    engine.worker_callback(1, testing::worker("copying", "IMG_0003.MOV"));
    transfer()->set_figures(reading(130 * MIB));
    clock_->advance(10.0);
    Value progress = progress_when(*desk, [](const Value& p) { return p["elapsed"] == 10.0; });
    EXPECT_EQ(progress["bytes"], 132 * MIB);
    EXPECT_TRUE(progress["eta"].is_number()) << progress.dump();

    // The connection drops: the video goes back to the queue and its bytes in flight with it.
    engine.worker_callback(1, testing::worker("reconnecting", "IMG_0003.MOV"));
    transfer()->set_figures(reading(0));
    engine.stats_callback.full()(2, 3, 0.0, 2 * MIB, 302 * MIB, 0.0);
    clock_->advance(20.0);
    progress = progress_when(*desk, [](const Value& p) { return p["elapsed"] == 30.0; });
    EXPECT_EQ(progress["bytes"], 132 * MIB) << "the bytes shown never fall: " << progress.dump();
    EXPECT_EQ(progress["completed"], 2);
    EXPECT_TRUE(progress["eta"].is_null()) << "no time left from a reconnect's stall: " << progress.dump();
    EXPECT_EQ(progress["speed"], 0.0) << progress.dump();
    EXPECT_EQ(progress["reconnecting"], true) << progress.dump();

    // Plugged back: a worker takes the video up again from its start.
    engine.worker_callback(1, testing::worker("copying", "IMG_0003.MOV"));
    transfer()->set_figures(reading(10 * MIB));
    clock_->advance(1.0);
    progress = progress_when(*desk, [](const Value& p) { return p["elapsed"] == 31.0; });
    EXPECT_FALSE(progress.contains("reconnecting")) << progress.dump();
    EXPECT_EQ(progress["bytes"], 132 * MIB);
    EXPECT_TRUE(progress["eta"].is_number()) << progress.dump();

    // Over the whole run, every progress the page heard: the bytes never fell, and none that told
    // of the reconnect carried a time left.
    std::int64_t most = 0;
    int reconnecting = 0;
    for (const Value& sent : payloads(*desk, "progress")) {
        EXPECT_GE(sent["bytes"].get<std::int64_t>(), most) << sent.dump();
        most = std::max(most, sent["bytes"].get<std::int64_t>());
        if (sent.contains("reconnecting")) {
            ++reconnecting;
            EXPECT_TRUE(sent["eta"].is_null()) << sent.dump();
        }
    }
    EXPECT_GT(reconnecting, 0);

    desk->stop();
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
}

TEST_F(WebdeskCoordinator, UnknownPathsSendNoItemDoneAndAFailureWithANullId) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    body = [](FakeTransfer& transfer) {
        transfer.options.success_callback(testing::saved_file("/DCIM/100APPLE/OTHER.JPG", "/x/OTHER.JPG", 5));
        transfer.options.failed_callback("/DCIM/100APPLE/OTHER.JPG", "gone");
        return transfer_summary{};
    };
    const Value done = run_all(desk, 1);
    EXPECT_TRUE(payloads(*desk, "item_done").empty());
    EXPECT_TRUE(payloads(*desk, "last_saved").empty());
    EXPECT_EQ(appended(*desk, "item_failed").dump(), R"([[null,"OTHER.JPG","gone"]])");
    EXPECT_EQ(done["result"]["fan"].dump(), "[]");
}

TEST_F(WebdeskCoordinator, FanHoldsTheLastSevenSavedInTheirOrder) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(9), dest());
    body = [](FakeTransfer& transfer) {
        for (const int n : {9, 1, 8, 2, 7, 3, 6, 4, 5, 9}) {  // 9 again: kept where it first came
            char path[64];
            std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", n);
            transfer.options.success_callback(testing::saved_file(path, path, 1));
        }
        return testing::summary(9, 0, 0, false, 9);
    };
    const Value done = run_all(desk, 9);
    EXPECT_EQ(done["result"]["fan"].dump(), "[8,2,7,3,6,4,5]");
    EXPECT_EQ(done["result"]["bytes"], 45000);
}

// How many of the run's items are on this PC when it ends, and which the run failed: those it
// saved or verified are there, and those whose earlier copy is there now, whatever the last check
// of the destination found or the run's failures say; the failures are the items not there.
struct OnPcRow {
    std::string name;
    std::vector<std::int64_t> chosen;
    std::set<std::int64_t> marked;  // found saved by the check before the run
    bool marks_current;
    std::set<std::int64_t> recorded;     // saved by an earlier run: in the checkpoint, the file there
    std::set<std::int64_t> deleted;      // of those, files deleted by hand after the check
    std::vector<std::int64_t> verified;  // earlier copies the run verified before its stop
    std::vector<std::int64_t> failed;    // all of them, when the run met an error before it copied
    int on_pc;
    std::vector<std::int64_t> blamed;  // the failures of the result
    std::set<std::int64_t> edited = {};  // of those recorded, changed on the phone since (a new size)
};
void PrintTo(const OnPcRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskCoordinatorOnPc : public WebdeskCoordinator, public ::testing::WithParamInterface<OnPcRow> {};

TEST_P(WebdeskCoordinatorOnPc, TheResultCountsTheRunsItemsOnThisPc) {
    const OnPcRow& row = GetParam();
    auto desk = make_transfer_desk();
    const std::vector<Item> backed_up = items(4);
    std::vector<Item> library = backed_up;
    for (const std::int64_t id : row.edited) library[id - 1].size += 1000;
    show_library(*desk, library, dest());
    for (const std::int64_t id : row.recorded) record_saved_copy(dest(), backed_up[id - 1]);
    for (const std::int64_t id : row.deleted)
        std::filesystem::remove(std::filesystem::path(dest()) / std::filesystem::path(library[id - 1].path).filename());
    {
        std::lock_guard lock(desk->_lock);
        desk->saved = row.marked;
        desk->_saved_current = row.marks_current;
    }
    body = [&row, &library](FakeTransfer& transfer) {
        for (const std::int64_t id : row.verified) {
            saved_file_result report =
                testing::saved_file(library[id - 1].path, "/pc/" + std::to_string(id), 0);
            report.reused = true;
            transfer.options.success_callback(report);
        }
        for (const std::int64_t id : row.failed) {
            transfer.failed.push_back({library[id - 1].path, library[id - 1].size});
            transfer.options.failed_callback(library[id - 1].path, "Could not read the file.");
        }
        return testing::summary(0, static_cast<std::int64_t>(row.verified.size()),
                                static_cast<std::int64_t>(row.failed.size()), true,
                                static_cast<std::int64_t>(transfer.options.items.size()));
    };
    ASSERT_EQ(desk->start_transfer(Value(row.chosen)).dump(), R"({"ok":true})");
    const Value result = wait_phase(*desk, "done")["result"];
    wait_coordinator_gone(desk);
    EXPECT_EQ(result["onPc"], row.on_pc) << result.dump();
    Value blamed = Value::array();
    for (const std::int64_t id : row.blamed)
        blamed.push_back(Value::array({id, std::filesystem::path(library[id - 1].path).filename().string(),
                                       "Could not read the file."}));
    EXPECT_EQ(result["failures"].dump(), blamed.dump());
    EXPECT_EQ(result["failed"], row.blamed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebdeskCoordinatorOnPc,
    ::testing::Values(OnPcRow{"a stop while earlier copies are checked",
                              {1, 2, 3, 4},
                              {1, 2, 3, 4},
                              true,
                              {1, 2, 3, 4},
                              {},
                              {1, 2},
                              {},
                              4,
                              {}},
                      OnPcRow{"a failed item without a copy is not taken from the marks",
                              {1, 2, 3, 4},
                              {1, 2, 3, 4},
                              true,
                              {1, 3, 4},
                              {},
                              {1},
                              {2},
                              3,
                              {2}},
                      OnPcRow{"items failed by an error but saved before are on this PC",
                              {1, 2, 3, 4},
                              {1, 2, 3},
                              true,
                              {1, 2, 3},
                              {},
                              {},
                              {1, 2, 3, 4},
                              3,
                              {4}},
                      OnPcRow{"a copy deleted since the last check is not on this PC",
                              {1, 2, 3, 4},
                              {1, 2, 3, 4},
                              true,
                              {1, 2, 3, 4},
                              {3},
                              {1},
                              {},
                              3,
                              {}},
                      OnPcRow{"marks that no longer hold count for nothing",
                              {1, 2, 3, 4},
                              {1, 2, 3, 4},
                              false,
                              {},
                              {},
                              {1},
                              {},
                              1,
                              {}},
                      OnPcRow{
                          "an item chosen twice counts twice", {1, 1, 2}, {1}, true, {1}, {}, {2}, {}, 3, {}},
                      OnPcRow{"an item edited on the phone since its backup is not on this PC",
                              {1, 2, 3, 4},
                              {1, 2, 4},
                              true,
                              {1, 2, 3, 4},
                              {},
                              {1},
                              {},
                              3,
                              {},
                              {3}}),
    ky::testing::CaseName());

// The whole library's count at a run's end is made by the same test as the run's own: what the run
// saved or verified, and the other items whose recorded copy is there now, whatever the marks of
// before say. A copy deleted by hand since the last check is not counted until a run saves it again.
TEST_F(WebdeskCoordinator, TheResultCountsTheWholeLibraryOnThisPcAtTheRunsEnd) {
    auto desk = make_transfer_desk();
    const std::vector<Item> library = items(4);
    show_library(*desk, library, dest());
    for (const Item& item : library) record_saved_copy(dest(), item);
    {
        std::lock_guard lock(desk->_lock);
        desk->saved = {1, 2, 3, 4};
        desk->_saved_current = true;
        desk->_saved_version = 5;
    }
    std::filesystem::remove(std::filesystem::path(dest()) /
                            std::filesystem::path(library[3].path).filename());
    const auto saving = [&library](std::vector<std::int64_t> ids) {
        return [&library, ids](FakeTransfer& transfer) {
            for (const std::int64_t id : ids)
                transfer.options.success_callback(
                    testing::saved_file(library[id - 1].path, "/pc/" + std::to_string(id), 0));
            return testing::summary(0, static_cast<std::int64_t>(ids.size()), 0, false,
                                    static_cast<std::int64_t>(transfer.options.items.size()));
        };
    };
    struct Run {
        std::vector<std::int64_t> chosen;
        std::int64_t library_on_pc;
    };
    // An item chosen twice is one item of the library; the one deleted by hand counts once a run
    // has saved it again.
    Value first;
    for (const Run& run : {Run{{1, 1, 2}, 3}, Run{{4}, 4}}) {
        body = saving(run.chosen);
        forget_events();
        ASSERT_EQ(desk->start_transfer(Value(run.chosen)).dump(), R"({"ok":true})");
        const Value result = wait_phase(*desk, "done")["result"];
        wait_coordinator_gone(desk);
        EXPECT_EQ(result["libraryOnPc"], run.library_on_pc) << result.dump();
        EXPECT_EQ(result["onPc"], static_cast<std::int64_t>(run.chosen.size())) << result.dump();
        if (first.is_null()) first = result;
    }
    // The version of the marks at the first run's end: the check that run starts stores a later one.
    EXPECT_EQ(first["savedVersion"], 5) << first.dump();
}

// A saved photo whose phone file became another after the scan: the run fails it, and its recorded
// copy, of the scanned size and still in the folder, is of the phone's earlier photo. Neither the
// run's items nor the library count it as on this PC, on the first run and on Copy again, so
// nobody is told all is saved and clears the phone.
TEST_F(WebdeskCoordinator, AnItemChangedOnThePhoneSinceTheScanIsNotOnThisPcByItsEarlierCopy) {
    auto desk = make_transfer_desk();
    const std::vector<Item> library = items(4);
    show_library(*desk, library, dest());
    for (const Item& item : library) record_saved_copy(dest(), item);
    const std::string reason = "The source size changed since the scan. Scan again.";
    body = [&library, &reason](FakeTransfer& transfer) {
        for (const std::int64_t id : {1, 2, 4}) {
            saved_file_result report =
                testing::saved_file(library[id - 1].path, "/pc/" + std::to_string(id), 0);
            report.reused = true;
            transfer.options.success_callback(report);
        }
        transfer.failed = {{library[2].path, library[2].size}};
        transfer.options.failed_callback(library[2].path, reason);
        transfer_summary made = testing::summary(0, 3, 1, false, 4, {"1 file failed."});
        made.changed_on_phone = {library[2].path};
        return made;
    };
    for (const char* run : {"first copy", "copy again"}) {
        SCOPED_TRACE(run);
        forget_events();
        const Value result = run_all(desk, 4)["result"];
        EXPECT_EQ(result["onPc"], 3) << result.dump();
        EXPECT_EQ(result["libraryOnPc"], 3) << result.dump();
        EXPECT_EQ(result["failed"], 1) << result.dump();
        EXPECT_EQ(result["failures"].dump(),
                  Value::array({Value::array({3, "IMG_0003.JPG", reason})}).dump());
        desk->back_to_library();
    }
}

// Held before its controller exists, the coordinator finds the stop when it publishes it: the stop
// stays the page's phase until the run's end, with no copy's figures going meanwhile.
TEST_F(WebdeskCoordinator, AStopWhilePreparingStopsTheControllerBeforeItRunsAndStaysShown) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(2), dest());
    hold_in_keep_awake = true;
    body = nullptr;
    ASSERT_EQ(desk->start_transfer(all_ids(2)).dump(), R"({"ok":true})");
    ASSERT_TRUE(in_keep_awake.wait(10.0));

    desk->stop();
    EXPECT_EQ(transfers_made(), 0u);
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_EQ(desk->phase, "stopping");
        EXPECT_TRUE(desk->cancel->is_set());
    }
    leave_keep_awake.set();
    const Value done = wait_phase(*desk, "done");
    wait_coordinator_gone(desk);

    EXPECT_EQ(phases(*desk), (std::vector<std::string>{"preparing", "stopping", "done"}));
    EXPECT_TRUE(payloads(*desk, "progress").empty()) << "a run stopped before it copied has no figures";
    EXPECT_EQ(transfer()->calls.calls(), (std::vector<std::string>{"stop", "run"}));
    EXPECT_EQ(done["result"]["stopped"], true);
    EXPECT_EQ(done["result"]["copied"], 0);
}

TEST_F(WebdeskCoordinator, ADestinationThatIsAFileEndsInDoneWithItsError) {
    auto desk = make_transfer_desk();
    std::ofstream(dest()) << "not a folder";
    show_library(*desk, items(2), dest());
    const Value done = run_all(desk, 2);
    const Value& result = done["result"];
    EXPECT_EQ(transfers_made(), 0u);
    EXPECT_TRUE(receipt_paths.calls().empty());
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0], "Could not create the folder " + dest() + ": File exists");
    EXPECT_EQ(result["copied"], 0);
    EXPECT_EQ(result["failed"], 0);
    EXPECT_EQ(result["total"], 2);
    EXPECT_EQ(result["failures"].dump(), "[]");
    EXPECT_EQ(result["report"], nullptr);
    EXPECT_EQ(phases(*desk), (std::vector<std::string>{"preparing", "done"}));
}

TEST_F(WebdeskCoordinator, AReceiptThatFailsToCloseAfterAnErrorGivesOneJoinedEntry) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    refuse_with = "Connection type must be USB or Network.";
    receipt_close_error = "Cannot finish the transfer receipt at /x.csv: No space left on device";
    const Value done = run_all(desk, 1);
    EXPECT_EQ(done["result"]["errors"].dump(),
              Value::array({"Connection type must be USB or Network.; Could not finish the transfer report: "
                            "Cannot finish the transfer receipt at /x.csv: No space left on device"})
                  .dump());
    EXPECT_EQ(done["result"]["report"], receipt_paths.calls().at(0)) << "the receipt is kept";
}

TEST_F(WebdeskCoordinator, WithoutTheReportSettingThereIsNoReceipt) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    desk->settings.set("report", false);
    const Value done = run_all(desk, 1);
    EXPECT_TRUE(receipt_paths.calls().empty());
    EXPECT_FALSE(transfer()->options.manifest_writer);
    EXPECT_EQ(done["result"]["report"], nullptr);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest()), {}), 0);
}

// A run that lost its phone shows it in the result; every end, that one too, outdates the saved
// marks and checks the destination again: the copies made before the loss are on the PC, and
// the automatic backup counts only from a check made after the run. The check tells the page
// "saved", and it holds the object, so once the coordinator has let go of the object every check
// it started has told.
TEST_F(WebdeskCoordinator, ALostPhoneShowsInTheResultAndTheDestinationIsCheckedAfterEveryEnd) {
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "phone lost" : "phone kept");
        forget_events();
        auto desk = make_transfer_desk();
        show_library(*desk, items(1), dest());
        body = [&desk, lost](FakeTransfer& transfer) {
            if (!lost) return testing::summary(0, 0, 0, false, 1);
            // What the loss of the phone does meanwhile: mark the run and stop the controller.
            {
                std::lock_guard lock(desk->_lock);
                desk->disconnected = true;
            }
            transfer.stop();
            return testing::summary(0, 0, 0, true, 1);
        };
        {
            std::lock_guard lock(desk->_lock);
            desk->_saved_current = true;  // the marks of before the run
        }
        const Value done = run_all(desk, 1);
        EXPECT_EQ(done["result"]["disconnected"], lost);
        EXPECT_EQ(done["result"]["stopped"], lost);
        EXPECT_EQ(payloads(*desk, "saved").size(), 1u);
    }
}

// The phone unplugged during a copy and plugged back before the run has ended (the watch is quick,
// a stop takes a while) is the library's phone again once the run is over: the next Copy starts,
// the page's offline mark goes, and the phone is held again.
TEST_F(WebdeskCoordinator, APhoneBackBeforeTheRunEndsMayCopyAgainAfterIt) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    const Value back = {{"state", "ready"},
                        {"busy", false},
                        {"device", {{"udid", "00008030-001A2B3C4D5E6F70"}, {"transport", "USB"}, {"name", "Anna's iPhone"}}}};
    body = [&desk, &back](FakeTransfer&) {
        desk->_device_changed(Value{{"state", "lost"}});
        desk->_device_changed(back);
        {
            std::lock_guard lock(desk->_lock);
            EXPECT_EQ(desk->phase, "copying");
        }
        return testing::summary(0, 0, 0, true, 1);
    };
    const Value done = run_all(desk, 1);
    EXPECT_EQ(done["result"]["disconnected"], true);
    EXPECT_EQ(latest(*desk, "offline"), false);
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_FALSE(desk->offline);
    }
    desk->back_to_library();
    body = [](FakeTransfer&) { return testing::summary(1, 0, 0, false, 1); };
    EXPECT_EQ(desk->start_transfer(all_ids(1)).dump(), R"({"ok":true})");
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
}

struct AutoRow {
    std::string name;
    bool background;
    bool auto_run;
    std::string phase;
};
void PrintTo(const AutoRow& row, std::ostream* out) { *out << row.name; }

class WebdeskCoordinatorAuto : public WebdeskCoordinator, public ::testing::WithParamInterface<AutoRow> {};

TEST_P(WebdeskCoordinatorAuto, OnlyAnAutomaticRunWhileHiddenGoesBackToTheLibrary) {
    auto desk = make_transfer_desk(GetParam().background);
    show_library(*desk, items(1), dest());
    ASSERT_EQ(desk->start_transfer(all_ids(1), GetParam().auto_run).dump(), R"({"ok":true})");
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
    std::vector<std::string> expected{"preparing", "copying", "done"};
    if (GetParam().phase != "done") expected.push_back(GetParam().phase);
    EXPECT_EQ(phases(*desk), expected);
    std::lock_guard lock(desk->_lock);
    EXPECT_EQ(desk->phase, GetParam().phase);
    EXPECT_EQ(desk->auto_run, GetParam().auto_run && GetParam().phase == "done");
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskCoordinatorAuto,
                         ::testing::Values(AutoRow{"automatic while hidden", true, true, "library"},
                                           AutoRow{"automatic while shown", false, true, "done"},
                                           AutoRow{"by hand while hidden", true, false, "done"}),
                         ky::testing::CaseName());

TEST_F(WebdeskCoordinator, ARunThatEndsWhileHiddenGetsTheNotice) {
    auto desk = make_transfer_desk(/*background=*/true);
    show_library(*desk, items(2), dest(), "");
    auto tray = std::make_shared<RecordingTray>();
    desk->tray = tray;
    body = [](FakeTransfer&) { return testing::summary(2, 0, 0, false, 2); };
    run_all(desk, 2);
    EXPECT_EQ(tray->calls.calls(),
              (std::vector<std::string>{"Backup complete | Saved 2 new photos and videos from your iPhone."}));
}

// A stop at the moment the coordinator publishes its controller is never lost: whichever of the
// two comes second sees the other, so every run ends stopped, its controller told to stop.
TEST_F(WebdeskCoordinator, AStopRacingThePublicationIsNeverLost) {
    auto desk = make_transfer_desk();
    show_library(*desk, items(1), dest());
    desk->settings.set("report", false);
    body = nullptr;  // each run lasts until it is stopped
    // Three rounds at each of thirty moments: each round is a few thread hand-offs, which a
    // loaded machine stretches to tens of milliseconds, so more rounds only add time.
    for (int round = 0; round < 90; ++round) {
        ASSERT_EQ(desk->start_transfer(all_ids(1)).dump(), R"({"ok":true})") << round;
        // Spin a varying moment (up to a few hundred microseconds) so the stop falls before, at and
        // after the publication. The spin keeps the processor: yielding it would hand a loaded
        // machine's every other thread a turn each time and stretch the moment to seconds, past the
        // stand-in run's own limit.
        std::atomic<int> spun{0};
        const int moment = (round % 30) * 10000;
        while (spun.load(std::memory_order_relaxed) < moment) spun.fetch_add(1, std::memory_order_relaxed);
        desk->stop();
        wait_coordinator_gone(desk);
        const std::shared_ptr<FakeTransfer> made = transfer(static_cast<std::size_t>(round));
        ASSERT_NE(made, nullptr) << round;
        ASSERT_TRUE(made->was_stopped()) << "round " << round << ": the stop was lost";
        std::lock_guard lock(desk->_lock);
        ASSERT_EQ(desk->phase, "done") << round;
        ASSERT_EQ(desk->result["stopped"], true) << round;
    }
}

}  // namespace
}  // namespace ky::webdesk
