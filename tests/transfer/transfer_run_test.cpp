// Whole runs of TransferController against the in-memory phone: preparation and the recovery
// check, the run's final lines and summary, the worker pool, and a phone unplugged mid-run.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/error.h"
#include "tests/support/fake_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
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

// Blocks every request for one phone path until released, so a run can be caught mid-file.
class Gate {
public:
    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        path_ = path;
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
        if (argument != path_ || open_) return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string path_;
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
    Gate gate;
    gate.hold(items_[0].first);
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
    EXPECT_EQ(summary.failed, 3);
    ASSERT_EQ(summary.errors.size(), 1u);
    EXPECT_TRUE(summary.errors[0].starts_with("Couldn't keep a connection to your iPhone. ")) << summary.errors[0];
    EXPECT_EQ(recorder.log().back(), ISSUES);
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

}  // namespace
}  // namespace ky::pull_engine
