// Whole runs of TransferController against the in-memory phone: preparation and the recovery
// check, the run's final lines and summary, the worker pool, and a phone unplugged mid-run.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "core/error.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/support/fake_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "transfer/engine_constants.h"
#include "transfer/publish.h"
#include "transfer/temp_output.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using ky::testing::FakePhone;
using ky::testing::FastClock;
using ky::testing::Recorder;
using ky::testing::TempDir;

constexpr const char* SERIAL = "00008030-001A2B3C4D5E6F70";
constexpr const char* COMPLETE = "Transfer complete. All selected files are saved and verified.";
constexpr const char* STOPPED = "Transfer stopped. Start again to resume verified copies.";
constexpr const char* ISSUES = "Transfer finished with issues. Review the failed files and retry.";

// Blocks every request for the held phone paths until released, so a run can be caught mid-file.
class Gate {
public:
    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_.insert(path);
        open_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // True once a request for the held path is waiting.
    bool wait_reached(double seconds = 10) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return reached_; });
    }
    void operator()(const std::string& operation, const std::string& argument) {
        std::unique_lock lock(mutex_);
        if (operation != "fopen") return;
        if (!held_.contains(argument) || open_) return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    bool open_ = true;
    bool reached_ = false;
};

class TransferRun : public ::testing::Test {
protected:
    void SetUp() override {
        phone_->add_device({.serial = SERIAL});
        for (int i = 1; i <= 5; ++i) {
            const std::string path = "/DCIM/100APPLE/IMG_000" + std::to_string(i) + ".JPG";
            const std::string data(1000 * i, static_cast<char>('a' + i));
            phone_->add_file(SERIAL, path, data);
            items_.emplace_back(path, static_cast<std::int64_t>(data.size()));
        }
    }

    TransferOptions options(Recorder& recorder, std::vector<transfer_item> items) {
        TransferOptions o;
        o.items = std::move(items);
        o.dest_root = (dir_ / "dest").string();
        o.device_id = SERIAL;
        o.clock = clock_;
        recorder.attach(o);
        return o;
    }
    std::filesystem::path local(const std::string& remote) const {
        return dir_ / "dest" / std::filesystem::path(remote).relative_path();
    }

    TempDir dir_;
    std::shared_ptr<FakePhone> phone_ = std::make_shared<FakePhone>();
    phone_bridge::ScopedBackend backend_{phone_};
    std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>(0.1);
    std::vector<transfer_item> items_;
};

TEST_F(TransferRun, CopiesThenReusesThenCopiesOnlyADamagedOutputAgain) {
    {
        Recorder recorder;
        TransferController controller(options(recorder, items_));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, 5);
        EXPECT_EQ(summary.skipped, 0);
        EXPECT_EQ(summary.failed, 0);
        EXPECT_FALSE(summary.stopped);
        EXPECT_EQ(recorder.count("Recovery check: 0 verified files can be reused."), 1u);
        EXPECT_EQ(recorder.count("Transferring 5 files with 3 workers."), 1u);
        EXPECT_EQ(recorder.log().back(), COMPLETE);
        EXPECT_EQ(recorder.rows.size(), 5u);
        for (const auto& [remote, size] : items_) {
            EXPECT_EQ(std::filesystem::file_size(local(remote)), static_cast<std::uintmax_t>(size)) << remote;
        }
        EXPECT_FALSE(controller.is_running());
        EXPECT_THROW(controller.run(), Error);
    }
    {
        Recorder recorder;
        TransferController controller(options(recorder, items_));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, 0);
        EXPECT_EQ(summary.skipped, 5) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(recorder.count("Recovery check: 5 verified files can be reused."), 1u);
        EXPECT_EQ(recorder.log().back(), COMPLETE);
    }
    // Damage one output without changing its size.
    const auto damaged = local(items_[2].first);
    {
        std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
        out.put('!');
    }
    {
        Recorder recorder;
        TransferController controller(options(recorder, items_));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, 1);
        EXPECT_EQ(summary.skipped, 4);
        EXPECT_EQ(recorder.count("Recovery check: 4 verified files can be reused."), 1u);
        ASSERT_EQ(recorder.saved.size(), 5u);
        // The damaged file stays as it was; the fresh copy takes a free name beside it.
        bool fresh = false;
        for (const auto& saved : recorder.saved) {
            if (saved.remote_path != items_[2].first) continue;
            fresh = true;
            EXPECT_EQ(ky::testing::read_file(saved.local_path), std::string(3000, 'd'));
        }
        EXPECT_TRUE(fresh);
    }
}

TEST_F(TransferRun, ASecondControllerOnTheSameDestinationFailsEveryItemAndTouchesNothing) {
    Gate gate;
    gate.hold(items_[0].first);
    phone_->set_hook([&](const std::string& op, const std::string& arg) { gate(op, arg); });
    Recorder first_log;
    TransferOptions first_options = options(first_log, {items_[0]});
    TransferController first(std::move(first_options));
    transfer_summary first_summary;
    std::thread runner([&] { first_summary = first.run(); });
    ASSERT_TRUE(gate.wait_reached());

    Recorder second_log;
    TransferController second(options(second_log, {items_[1], items_[2]}));
    const auto summary = second.run();
    gate.release();
    runner.join();

    EXPECT_EQ(summary.failed, 2);
    ASSERT_EQ(summary.errors.size(), 1u);
    EXPECT_EQ(second_log.failed.size(), 2u);
    for (const auto& [remote, reason] : second_log.failed) EXPECT_EQ(reason, summary.errors[0]);
    EXPECT_EQ(second_log.log().back(), ISSUES);
    EXPECT_FALSE(std::filesystem::exists(local(items_[1].first)));
    EXPECT_FALSE(std::filesystem::exists(local(items_[2].first)));
    EXPECT_TRUE(second_log.rows.empty());
    EXPECT_EQ(first_summary.copied, 1);
}

TEST_F(TransferRun, TooLittleFreeSpaceGivesBothFiguresAndLeavesNoWriteCheckFile) {
    Recorder recorder;
    auto o = options(recorder, {{"/DCIM/100APPLE/BIG.MOV", 1610612736}});
    o.free_bytes = [](const std::filesystem::path&) -> std::uintmax_t { return 1073741824; };
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    ASSERT_EQ(summary.errors.size(), 1u);
    EXPECT_EQ(summary.errors[0],
              "The destination needs 1.50 GB for the remaining original files, but only 1.00 GB is free. "
              "Choose another folder or free up space.");
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(recorder.log().back(), ISSUES);
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "dest")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ky-write-check-")) << entry.path();
    }
}

TEST_F(TransferRun, EqualFreeSpacePassesAndTheWriteCheckFileIsGone) {
    Recorder recorder;
    auto o = options(recorder, {items_[0]});
    o.free_bytes = [&](const std::filesystem::path&) -> std::uintmax_t { return items_[0].second; };
    TransferController controller(std::move(o));
    EXPECT_EQ(controller.run().copied, 1);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "dest")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ky-write-check-")) << entry.path();
    }
}

TEST_F(TransferRun, StaleTemporaryFilesInTheFoldersOfTheRunAreRemoved) {
    const auto folder = local(items_[0].first).parent_path();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ".ky-0123456789ab.partial") << "left by a killed run";
    std::ofstream(folder / "keep.partial") << "not ours";
    std::filesystem::create_directories(dir_ / "dest" / "other");
    std::ofstream(dir_ / "dest" / "other" / ".ky-zz.partial") << "a folder this run does not write to";
    Recorder recorder;
    TransferController controller(options(recorder, {items_[0]}));
    EXPECT_EQ(controller.run().copied, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / ".ky-0123456789ab.partial"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.partial"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "dest" / "other" / ".ky-zz.partial"));
}

TEST_F(TransferRun, CleanupStaysInsideTheDestinationBehindAFolderLink) {
    // 100APPLE is a folder of the destination; 101APPLE is a link from it to a folder outside.
    const std::string linked = "/DCIM/101APPLE/IMG_0101.JPG";
    phone_->add_file(SERIAL, linked, "behind a link");
    const auto inside = local(items_[0].first).parent_path();
    std::filesystem::create_directories(inside);
    std::ofstream(inside / ".ky-0123456789ab.partial") << "left by a killed run";
    const auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / ".ky-0123456789ab.partial") << "another program's file";
    std::filesystem::create_directory_symlink(outside, local(linked).parent_path());
    Recorder recorder;
    TransferController controller(options(recorder, {items_[0], {linked, 13}}));
    controller.run();
    EXPECT_EQ(recorder.count("Recovery check: 0 verified files can be reused."), 1u);  // prepared
    EXPECT_FALSE(std::filesystem::exists(inside / ".ky-0123456789ab.partial"));
    EXPECT_TRUE(std::filesystem::exists(outside / ".ky-0123456789ab.partial"));
}

TEST_F(TransferRun, ReuseAfterPhoneChangeIsRefusedAndTheFileIsCopiedAgainBesideTheOldCopy) {
    const auto& [remote, size] = items_[0];
    const std::string first_bytes(static_cast<std::size_t>(size), 'b');
    {
        Recorder recorder;
        TransferController controller(options(recorder, {items_[0]}));
        ASSERT_EQ(controller.run().copied, 1);
    }
    // Rewritten at the same size with a new modification time after the recovery check has seen
    // the old revision, before any worker starts.
    const std::string rewritten(static_cast<std::size_t>(size), 'z');
    Recorder recorder;
    TransferOptions o = options(recorder, {items_[0]});
    o.log_callback = [&, record = o.log_callback](const std::string& line) {
        record(line);
        if (line.starts_with("Recovery check:")) {
            phone_->add_file(SERIAL, remote, rewritten, 1'700'000'000'000'000'000 + 1'000'000'000);
        }
    };
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_EQ(recorder.count("Recovery check: 1 verified files can be reused."), 1u);
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.skipped, 0);
    EXPECT_EQ(recorder.count("Saved: IMG_0001.JPG"), 1u);
    EXPECT_EQ(recorder.count("Verified existing copy: IMG_0001.JPG"), 0u);
    EXPECT_EQ(ky::testing::read_file(local(remote)), first_bytes);
    EXPECT_EQ(ky::testing::read_file(local(remote).parent_path() / "IMG_0001 (1).JPG"), rewritten);
}

TEST_F(TransferRun, StopBeforeTheRunEndsStoppedWithoutPreparing) {
    Recorder recorder;
    TransferController controller(options(recorder, items_));
    controller.stop();
    const auto summary = controller.run();
    EXPECT_TRUE(summary.stopped);
    EXPECT_EQ(summary.copied, 0);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_TRUE(summary.errors.empty());
    EXPECT_EQ(summary.total, 5);
    EXPECT_TRUE(recorder.failed.empty());
    EXPECT_EQ(recorder.log().back(), STOPPED);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dest"));
}

TEST_F(TransferRun, AnEmptyRunPreparesAndCompletes) {
    Recorder recorder;
    auto o = options(recorder, {});
    o.device_id.reset();
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_EQ(summary.total, 0);
    EXPECT_EQ(recorder.log(), (std::vector<std::string>{"Recovery check: 0 verified files can be reused.",
                                                        "Transferring 0 files with 3 workers.", COMPLETE}));
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_EQ(recorder.progress.back(), 0.0);
    EXPECT_EQ(phone_->request_count("connect"), 0);
}

TEST_F(TransferRun, AStopMidRunDropsWhatIsQueuedAndKeepsWhatIsSaved) {
    Gate gate;
    gate.hold(items_[1].first);
    phone_->set_hook([&](const std::string& op, const std::string& arg) { gate(op, arg); });
    Recorder recorder;
    auto o = options(recorder, items_);
    o.num_workers = 1;
    TransferController controller(std::move(o));
    transfer_summary summary;
    std::thread runner([&] { summary = controller.run(); });
    ASSERT_TRUE(gate.wait_reached());
    EXPECT_TRUE(controller.is_running());
    controller.stop();
    gate.release();
    runner.join();
    EXPECT_TRUE(summary.stopped);
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_TRUE(recorder.failed.empty());
    EXPECT_EQ(recorder.log().back(), STOPPED);
    EXPECT_TRUE(std::filesystem::exists(local(items_[0].first)));
    EXPECT_FALSE(std::filesystem::exists(local(items_[1].first)));
    EXPECT_TRUE(controller.q.empty());
}

TEST_F(TransferRun, APreparationErrorFailsEveryItemWithItsText) {
    Recorder recorder;
    auto o = options(recorder, {items_[0], items_[1], {"/Photos/x.jpg", 3}});
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    const std::string text = "Unsafe or unexpected media path: /Photos/x.jpg";
    EXPECT_EQ(summary.errors, std::vector<std::string>{text});
    EXPECT_EQ(summary.failed, 3);
    EXPECT_EQ(controller.failed_items().size(), 3u);
    ASSERT_EQ(recorder.failed.size(), 3u);
    for (const auto& [remote, reason] : recorder.failed) EXPECT_EQ(reason, text);
    EXPECT_EQ(recorder.count("Transfer needs attention: " + text), 1u);
    EXPECT_EQ(recorder.log().back(), ISSUES);
}

// How a device failure ends the run. Only a phone gone from the device service's list ends it on
// the lost connection: once, leaving the files it never reached out and closing as a stopped run
// does. A drop the engine rides out (also in the recovery check), a phone still listed that stops
// answering, and a device failure that is no lost connection do not.
TEST_F(TransferRun, OnlyAPhoneGoneFromTheDeviceListEndsTheRunOnTheLostConnection) {
    const std::string dropped = "The connection to your iPhone dropped. (Reading files, code 30)";
    const std::string silent = "Your iPhone stopped responding. (Reading files)";
    struct Row {
        const char* name;
        std::string operation;  // the phone request that fails first
        std::string argument;   // of that request; empty: any
        const char* kind;
        int times;             // how many of those requests fail
        bool unplug;           // the phone goes from the list as it first fails
        bool stops_answering;  // from its first failure, every request of the phone fails alike
        bool lost;
        std::int64_t copied, skipped, failed;
        std::string error;  // the run's one error, when it has one; "*" for any
        const char* last_line;
    };
    const std::string held = items_[2].first;
    const Row rows[] = {
        {"the recovery check loses the phone", "stat", "", "lost", 1000, true, false, true, 0, 0, 0, "*",
         STOPPED},
        {"a file's connection drops once", "fopen", "", "lost", 1, false, false, false, 4, 1, 0, "",
         COMPLETE},
        {"the recovery check's connection drops once", "stat", "", "lost", 1, false, false, false, 4, 1, 0,
         "", COMPLETE},
        {"the phone's service stops during the recovery check", "stat", "", "service_stopped", 1000, false,
         false, false, 0, 0, 5, dropped, ISSUES},
        {"the phone stops answering during the recovery check", "stat", "", "timeout", 1, false, true, false,
         0, 0, 5, silent, ISSUES},
        {"the phone stops answering mid-copy", "fopen", held, "timeout", 1, false, true, false, 1, 1, 3,
         "Couldn't keep a connection to your iPhone. " + device_faults::failure(device_faults::TIMEOUT) +
             " Details: " + silent,
         ISSUES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        phone_->unplug(SERIAL);
        phone_->add_device({.serial = SERIAL});
        const std::string dest = (dir_ / row.name).string();
        {
            // The first file is on the PC from before, so the recovery check asks the phone about it.
            Recorder recorder;
            auto o = options(recorder, {items_[0]});
            o.dest_root = dest;
            TransferController first(std::move(o));
            ASSERT_EQ(first.run().copied, 1);
        }
        std::atomic<int> left{row.times};
        std::atomic<bool> answering{true};
        phone_->set_hook([&](const std::string& op, const std::string& arg) {
            const auto fail = [&](const std::string& text) {
                throw device_link::NativeDeviceError(text, std::nullopt, row.kind, "Reading files");
            };
            if (!answering && op != "list_devices") fail(silent);
            if (op != row.operation || (!row.argument.empty() && arg != row.argument) ||
                left.fetch_sub(1) <= 0)
                return;
            if (row.unplug) phone_->unplug(SERIAL);
            if (row.stops_answering) answering = false;
            fail(row.stops_answering ? silent : dropped);
        });
        Recorder recorder;
        auto o = options(recorder, items_);
        o.dest_root = dest;
        o.num_workers = 1;
        TransferController controller(std::move(o));
        const auto summary = controller.run();
        phone_->set_hook({});

        EXPECT_EQ(summary.connection_lost.has_value(), row.lost);
        EXPECT_FALSE(summary.stopped);
        EXPECT_EQ(summary.copied, row.copied);
        EXPECT_EQ(summary.skipped, row.skipped);
        EXPECT_EQ(summary.failed, row.failed);
        EXPECT_EQ(controller.failed_items().size(), static_cast<std::size_t>(row.failed));
        EXPECT_EQ(recorder.failed.size(), static_cast<std::size_t>(row.failed));
        if (row.error.empty()) {
            EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
        } else {
            ASSERT_EQ(summary.errors.size(), 1u);
            if (row.error != "*") {
                EXPECT_EQ(summary.errors[0], row.error);
            }
        }
        if (row.lost) {
            EXPECT_EQ(summary.connection_lost, summary.errors[0]) << "the loss is still the run's error";
        }
        EXPECT_EQ(recorder.log().back(), row.last_line);
    }
}

// A file deleted on the phone since the scan, met by the recovery check or while queued, keeps an
// intact earlier copy of any variant as saved and is never removed; without one, or with a damaged
// one, it fails alone with its own reason.
TEST_F(TransferRun, AFileGoneFromThePhoneKeepsItsIntactEarlierCopyOrFailsAlone) {
    struct Row {
        const char* name;
        bool copied_before;
        bool converted_before;   // the earlier copy was made by a run of the other variant
        bool damaged;            // the earlier copy changed on the PC since
        bool gone_while_queued;  // deleted once the preparation is over, not before it
        bool kept;
    };
    const Row rows[] = {
        {"this variant's copy", true, false, false, false, true},
        {"a copy saved by a run that converted", true, true, false, false, true},
        {"a damaged copy", true, false, true, false, false},
        {"this variant's copy, gone while queued", true, false, false, true, true},
        {"no copy", false, false, false, false, false},
    };
    const auto& [remote, size] = items_[0];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.converted_before && !_HEIC_OK) continue;  // that run needs HEIC conversion
        const std::string dest = (dir_ / row.name).string();
        const auto copy = std::filesystem::path(dest) / std::filesystem::path(remote).relative_path();
        if (row.copied_before) {
            Recorder recorder;
            auto o = options(recorder, {items_[0]});
            o.dest_root = dest;
            o.convert_heic = row.converted_before;
            TransferController first(std::move(o));
            ASSERT_EQ(first.run().copied, 1);
        }
        if (row.damaged) {
            std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
            out.put('!');
        }
        std::atomic<bool> gone{!row.gone_while_queued};
        phone_->set_hook([&](const std::string& op, const std::string& arg) {
            if (gone && arg == remote && (op == "stat" || op == "fopen"))
                device_link::_check(device_link::AFC_OBJECT_NOT_FOUND, "Reading files",
                                    device_faults::AFC_KINDS);
        });
        Recorder recorder;
        auto o = options(recorder, {items_[0], items_[1]});
        o.dest_root = dest;
        o.log_callback = [&, record = o.log_callback](const std::string& line) {
            record(line);
            if (line.starts_with("Transferring ")) gone = true;
        };
        TransferController controller(std::move(o));
        const auto summary = controller.run();
        phone_->set_hook({});

        EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
        EXPECT_EQ(summary.copied, 1);
        EXPECT_EQ(summary.skipped, row.kept ? 1 : 0);
        EXPECT_EQ(summary.failed, row.kept ? 0 : 1);
        if (row.kept) {
            const auto saved =
                std::find_if(recorder.saved.begin(), recorder.saved.end(),
                             [&](const saved_file_result& r) { return r.remote_path == remote; });
            ASSERT_NE(saved, recorder.saved.end());
            EXPECT_TRUE(saved->reused);
            EXPECT_EQ(saved->local_path, copy.string());
            EXPECT_EQ(recorder.count("Verified existing copy: IMG_0001.JPG"), 1u);
        } else {
            EXPECT_EQ(recorder.failed,
                      (std::vector<std::pair<std::string, std::string>>{{remote, GONE_FROM_PHONE}}));
        }
        for (const auto& written : recorder.rows) {
            if (written.remote == remote) {
                EXPECT_EQ(written.ok, row.kept);
            }
        }
        EXPECT_EQ(std::filesystem::exists(copy), row.copied_before) << "an earlier copy is never removed";
    }
}

TEST_F(TransferRun, TwoItemsStartTwoWorkersButTheLineNamesTheConfiguredThree) {
    Recorder recorder;
    TransferController controller(options(recorder, {items_[0], items_[1]}));
    EXPECT_EQ(controller.run().copied, 2);
    EXPECT_EQ(recorder.count("Transferring 2 files with 3 workers."), 1u);
    EXPECT_EQ(controller._threads.size(), 2u);
}

TEST_F(TransferRun, APauseBeforeTheRunHoldsThePreparationUntilResumed) {
    Recorder recorder;
    TransferController controller(options(recorder, {items_[0]}));
    controller.pause();
    transfer_summary summary;
    std::thread runner([&] { summary = controller.run(); });
    // Held at the preparation's first checkpoint: nothing is copied meanwhile. The runner thread
    // may be slow to start on a busy machine, so first wait (generously) for the run to begin.
    for (int i = 0; i < 2000 && !controller.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(controller.is_running());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(controller.is_running());
    EXPECT_EQ(recorder.count("Transferring 1 files with 3 workers."), 0u);
    EXPECT_FALSE(std::filesystem::exists(local(items_[0].first)));
    controller.resume();
    runner.join();
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(recorder.log().back(), COMPLETE);
}

TEST_F(TransferRun, ScaleWorkersChangesTheCountsAndStartsOnlyTheIncrease) {
    Recorder recorder;
    {
        // Before the run only the counts change.
        TransferController controller(options(recorder, items_));
        for (const auto& [given, expected] : std::vector<std::pair<WholeNumber, int>>{
                 {0, 1}, {-3, 1}, {9, 8}, {100, 8}, {"4", 4}, {2.9, 2}}) {
            controller.scale_workers(given);
            EXPECT_EQ(controller.num_workers, expected);
            EXPECT_EQ(controller._desired_workers, expected);
        }
        EXPECT_THROW(controller.scale_workers("lots"), Error);
        EXPECT_EQ(controller.num_workers, 2);
        EXPECT_TRUE(controller._threads.empty());
    }
    // Every file is held, so the three workers can take at most three of the five and the queue
    // still has files when the count grows: a worker is started only while files wait for one.
    Gate gate;
    for (const auto& [path, size] : items_) gate.hold(path);
    phone_->set_hook([&](const std::string& op, const std::string& arg) { gate(op, arg); });
    TransferController controller(options(recorder, items_));
    std::thread runner([&] { controller.run(); });
    ASSERT_TRUE(gate.wait_reached());
    {
        std::lock_guard lock(controller._lock);
        EXPECT_EQ(controller._threads.size(), 3u);
    }
    controller.scale_workers(5);
    {
        std::lock_guard lock(controller._lock);
        EXPECT_EQ(controller._threads.size(), 5u);
        EXPECT_EQ(controller._desired_workers, 5);
    }
    controller.scale_workers(1);
    {
        std::lock_guard lock(controller._lock);
        EXPECT_EQ(controller._threads.size(), 5u);
    }
    controller.stop();
    controller.scale_workers(6);
    {
        std::lock_guard lock(controller._lock);
        EXPECT_EQ(controller._threads.size(), 5u);
        EXPECT_EQ(controller.num_workers, 6);
    }
    gate.release();
    runner.join();
}

TEST_F(TransferRun, RetryFailedPutsFailuresBackOnlyWhileRunning) {
    Recorder recorder;
    TransferController idle(options(recorder, items_));
    idle._failures = {{"/DCIM/A", 1}};
    EXPECT_EQ(idle.retry_failed(), 0);
    EXPECT_EQ(idle._failures.size(), 1u);

    Gate gate;
    gate.hold(items_[0].first);
    phone_->set_hook([&](const std::string& op, const std::string& arg) { gate(op, arg); });
    auto o = options(recorder, {items_[0]});
    o.num_workers = 1;
    TransferController controller(std::move(o));
    std::thread runner([&] { controller.run(); });
    ASSERT_TRUE(gate.wait_reached());
    EXPECT_EQ(controller.retry_failed(), 0);  // nothing failed yet
    {
        std::lock_guard lock(controller._lock);
        controller._failures = {items_[3], items_[4]};
    }
    // A worker is alive: the two go to the end of the queue and no worker starts.
    EXPECT_EQ(controller.retry_failed(), 2);
    {
        std::lock_guard lock(controller._lock);
        EXPECT_TRUE(controller._failures.empty());
        EXPECT_EQ(controller._threads.size(), 1u);
    }
    gate.release();
    const auto summary = [&] {
        runner.join();
        return controller.summary();
    }();
    EXPECT_EQ(summary.copied, 3);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(controller.retry_failed(), 0);  // after the run
}

// A file that failed because the phone's file changed is named as changed while it is failed, and
// no longer once a retry has copied it.
TEST_F(TransferRun, AFileChangedOnThePhoneIsNamedAsChangedUntilARetryCopiesIt) {
    const auto& [changed, size] = items_[0];
    const std::string bytes = "now another photo of another size";
    phone_->add_file(SERIAL, changed, bytes);
    Gate gate;
    gate.hold(items_[1].first);
    phone_->set_hook([&](const std::string& op, const std::string& arg) { gate(op, arg); });
    Recorder recorder;
    auto o = options(recorder, {items_[0], items_[1]});
    o.num_workers = 1;
    TransferController controller(std::move(o));
    std::thread runner([&] { controller.run(); });
    ASSERT_TRUE(gate.wait_reached());
    EXPECT_EQ(controller.summary().changed_on_phone, std::vector<std::string>{changed});
    // Scanned again, the item has the phone's size now; a retry of the old item changes nothing.
    phone_->add_file(SERIAL, changed, std::string(static_cast<std::size_t>(size), 'r'));
    EXPECT_EQ(controller.retry_failed(), 1);
    EXPECT_TRUE(controller.summary().changed_on_phone.empty()) << "queued again, it is no failure";
    gate.release();
    runner.join();
    const auto summary = controller.summary();
    EXPECT_EQ(summary.copied, 2);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_TRUE(summary.changed_on_phone.empty());
}

TEST_F(TransferRun, UnpluggedMidRunKeepsEveryCompletedFileAndTheNextRunCopiesOnlyTheRest) {
    Gate gate;
    gate.hold(items_[2].first);
    phone_->set_hook([&](const std::string& op, const std::string& arg) { gate(op, arg); });
    Recorder recorder;
    auto o = options(recorder, items_);
    o.num_workers = 1;
    TransferController controller(std::move(o));
    transfer_summary summary;
    std::thread runner([&] { summary = controller.run(); });
    ASSERT_TRUE(gate.wait_reached());
    phone_->unplug(SERIAL);
    gate.release();
    runner.join();
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.copied, 2);
    ASSERT_EQ(summary.errors.size(), 1u);
    EXPECT_TRUE(summary.errors[0].starts_with("Couldn't keep a connection to your iPhone. ")) << summary.errors[0];
    // The run ended on the lost connection: the three files it did not finish are left out, as
    // after a stop, not failed.
    EXPECT_EQ(summary.connection_lost, summary.errors[0]);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_TRUE(recorder.failed.empty());
    EXPECT_EQ(recorder.log().back(), STOPPED);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::filesystem::exists(local(items_[i].first)));
    // Nothing partial is left under a final or a temporary name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "dest")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
    }

    phone_->set_hook({});
    phone_->add_device({.serial = SERIAL});
    Recorder again_log;
    TransferController again(options(again_log, controller.items));
    const auto again_summary = again.run();
    EXPECT_EQ(again_summary.skipped, 2);
    EXPECT_EQ(again_summary.copied, 3);
    EXPECT_EQ(again_log.log().back(), COMPLETE);
    for (const auto& [remote, size] : items_) {
        EXPECT_EQ(std::filesystem::file_size(local(remote)), static_cast<std::uintmax_t>(size)) << remote;
    }
}

// --- Regression cases of the engine review ---

class ReviewEngineRun : public TransferRun {};

// AFC connections around the in-memory phone's, for watching a stop race the end of a session.
// Every read waits until the scene lets it go and then fails as a dropped connection. When the
// engine lets go of a connection it is retired, never freed: a later call on it is recorded as a
// violation instead of reaching freed memory. The first shutdown the stopping thread makes ends
// every other session and waits until their connections are retired, which is the window in which
// a stop holding plain pointers would reach a connection that is gone.
class EndingSessions final : public phone_bridge::Backend, public std::enable_shared_from_this<EndingSessions> {
public:
    explicit EndingSessions(std::shared_ptr<FakePhone> phone) : phone_(std::move(phone)) {}

    class Afc;
    class Socket final : public phone_bridge::ServiceSocket {
    public:
        Socket(EndingSessions& scene, Afc& owner) : scene_(scene), owner_(owner) {}
        void settimeout(std::optional<double>) override {}
        void shutdown(int) override { scene_.on_shutdown(owner_); }

    private:
        EndingSessions& scene_;
        Afc& owner_;
    };

    class Afc final : public phone_bridge::AfcConnection {
    public:
        Afc(EndingSessions& scene, std::shared_ptr<phone_bridge::AfcConnection> inner)
            : scene_(scene), inner_(std::move(inner)), socket_(std::make_shared<Socket>(scene, *this)) {}
        std::vector<std::string> listdir(const std::string& path) override { return live("listdir").listdir(path); }
        phone_bridge::afc_file_info stat(const std::string& path) override { return live("stat").stat(path); }
        std::uint64_t fopen(const std::string& path, const std::string& mode) override {
            return live("fopen").fopen(path, mode);
        }
        phone_bridge::Bytes fread(std::uint64_t, std::int64_t) override {
            live("fread");
            scene_.reading();
            released.wait();
            throw device_link::NativeDeviceError("The connection to your iPhone closed.", std::nullopt, "lost");
        }
        void fclose(std::uint64_t handle) override { live("fclose").fclose(handle); }
        phone_bridge::Service service() const override {
            if (retired) {
                scene_.violation("service() of a connection whose session had ended");
                return {};
            }
            return {socket_};
        }
        void close() override { live("close").close(); }

        // What the engine's last reference leaves behind: the connection and its socket are gone.
        void retire() {
            retired = true;
            inner_.reset();
            socket_.reset();
        }
        std::atomic<bool> retired{false};
        Event released;

    private:
        phone_bridge::AfcConnection& live(const char* call) {
            if (retired || !inner_) {
                scene_.violation(std::string(call) + "() of a connection whose session had ended");
                throw device_link::NativeDeviceError("gone", std::nullopt, "lost");
            }
            return *inner_;
        }
        EndingSessions& scene_;
        std::shared_ptr<phone_bridge::AfcConnection> inner_;
        std::shared_ptr<Socket> socket_;
    };

    // --- phone_bridge::Backend ---
    bool native() const override { return false; }
    std::vector<phone_bridge::ListedDevice> list_devices() override { return phone_->list_devices(); }
    std::optional<phone_bridge::ListedDevice> select_device(const phone_bridge::SelectDeviceOptions& o) override {
        return phone_->select_device(o);
    }
    std::shared_ptr<phone_bridge::LockdownConnection> create_using_usbmux(const phone_bridge::ConnectOptions& o) override {
        return phone_->create_using_usbmux(o);
    }
    std::shared_ptr<phone_bridge::LockdownConnection> LockdownClient(const phone_bridge::ListedDevice& d) override {
        return phone_->LockdownClient(d);
    }
    std::shared_ptr<phone_bridge::AfcConnection> AfcService(
        const std::shared_ptr<phone_bridge::LockdownConnection>& lockdown) override {
        auto* afc = new Afc(*this, phone_->AfcService(lockdown));
        std::lock_guard lock(mutex_);
        live_.push_back(afc);
        // The deleter keeps the scene: a session's last reference may go on one of its own threads
        // after the run has returned.
        return std::shared_ptr<phone_bridge::AfcConnection>(
            afc, [scene = shared_from_this()](phone_bridge::AfcConnection* gone) { scene->retire(static_cast<Afc*>(gone)); });
    }

    // --- What the test does and reads ---
    // Waits until `count` reads are waiting; false after ten seconds.
    bool wait_reading(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reading_ >= count; });
    }
    void set_stopper(std::thread::id stopper) {
        std::lock_guard lock(mutex_);
        stopper_ = stopper;
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        return violations_;
    }
    // Waits until `count` connections are retired; false after ten seconds.
    bool wait_retired(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return retired_.size() >= count; });
    }

private:
    void retire(Afc* ended) {
        ended->retire();
        std::lock_guard lock(mutex_);
        std::erase(live_, ended);
        retired_.emplace_back(ended);
        changed_.notify_all();
    }
    void reading() {
        std::lock_guard lock(mutex_);
        ++reading_;
        changed_.notify_all();
    }
    void violation(const std::string& text) {
        std::lock_guard lock(mutex_);
        violations_.push_back(text);
    }
    void on_shutdown(Afc& owner) {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() != stopper_ || scripted_) return;
        scripted_ = true;
        std::vector<Afc*> others;
        for (Afc* afc : live_) {
            if (afc != &owner) others.push_back(afc);
        }
        for (Afc* afc : others) afc->released.set();
        const bool ended = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::all_of(others.begin(), others.end(), [](Afc* afc) { return afc->retired.load(); });
        });
        if (!ended) violations_.push_back("the other sessions did not end while the stop was under way");
        for (Afc* afc : live_) afc->released.set();
    }

    std::shared_ptr<FakePhone> phone_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Afc*> live_;
    std::vector<std::unique_ptr<Afc>> retired_;
    int reading_ = 0;
    std::thread::id stopper_;
    bool scripted_ = false;
    std::vector<std::string> violations_;
};

// A stop that interrupts the open sessions while one of them ends never reaches the connection of
// the session that ended.
TEST_F(ReviewEngineRun, StopWhileASessionEndsTouchesOnlyLiveConnections) {
    auto scene = std::make_shared<EndingSessions>(phone_);
    phone_bridge::ScopedBackend use(scene);
    Recorder recorder;
    auto o = options(recorder, {items_[0], items_[1]});
    o.num_workers = 2;
    TransferController controller(std::move(o));
    transfer_summary summary;
    std::thread runner([&] { summary = controller.run(); });
    const bool both_reading = scene->wait_reading(2);
    scene->set_stopper(std::this_thread::get_id());
    controller.stop();
    runner.join();
    ASSERT_TRUE(both_reading);
    // A session's own threads may hold its connection a moment after the run has returned.
    EXPECT_TRUE(scene->wait_retired(2));
    EXPECT_EQ(scene->violations(), std::vector<std::string>{});
    EXPECT_TRUE(summary.stopped);
}

// A temporary file that another transfer is still writing (its writer holds the file's lock) is not
// stale: the clean-up of a second transfer writing to the same folder leaves it, also once its
// writer has closed it to verify it, until it is published.
TEST_F(ReviewEngineRun, CleanupLeavesTemporaryFilesAnotherTransferIsWriting) {
    const auto folder = local(items_[0].first).parent_path();
    std::filesystem::create_directories(folder);
    TempOutput writing(folder.string());
    writing.write("half a photo");
    TempOutput verifying(folder.string());
    verifying.write("a converted photo");
    verifying.sync_and_close();
    std::ofstream(folder / ".ky-0123456789ab.partial") << "left by a killed run";

    Recorder recorder;
    TransferController controller(options(recorder, {items_[0]}));
    EXPECT_EQ(controller.run().copied, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / ".ky-0123456789ab.partial"));
    ASSERT_TRUE(std::filesystem::exists(writing.path()));
    ASSERT_TRUE(std::filesystem::exists(verifying.path()));
    writing.write(", the rest");
    writing.sync_and_close();
    _publish_file(writing.path(), (folder / "IMG_0100.JPG").string());
    _publish_file(verifying.path(), (folder / "IMG_0101.jpg").string());
    EXPECT_EQ(ky::testing::read_file(folder / "IMG_0100.JPG"), "half a photo, the rest");
    EXPECT_EQ(ky::testing::read_file(folder / "IMG_0101.jpg"), "a converted photo");
}

// Sizes come from the phone: a needed-space sum that overflows saturates and fails the free-space
// check, instead of wrapping round to a small figure that passes it.
TEST_F(ReviewEngineRun, NeededSpaceSumSaturatesAndFailsTheFreeSpaceCheck) {
    Recorder recorder;
    std::vector<transfer_item> huge;
    for (int i = 1; i <= 4; ++i) huge.emplace_back("/DCIM/100APPLE/BIG_000" + std::to_string(i) + ".MOV", std::int64_t{1} << 62);
    auto o = options(recorder, huge);
    o.free_bytes = [](const std::filesystem::path&) -> std::uintmax_t { return std::uintmax_t{1} << 40; };
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_EQ(summary.errors, std::vector<std::string>{
                                  "The destination needs 17179869184.00 GB for the remaining original files, but "
                                  "only 1024.00 GB is free. Choose another folder or free up space."});
    EXPECT_EQ(summary.failed, 4);
    for (const auto& stats : recorder.stats) EXPECT_EQ(stats.bytes_total, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace ky::pull_engine
