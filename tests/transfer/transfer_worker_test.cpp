// Per-file processing and the worker loop in whole runs against the in-memory phone, with a real
// checkpoint journal and a real receipt in a temporary folder.

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/thread.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/support/fake_phone.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/transfer/controller_test_support.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/files_failing_together.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/csv_manifest.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using ky::testing::FakePhone;
using ky::testing::files_below;
using ky::testing::Recorder;
using ky::testing::TempDir;
using ky::testing::make_heic;
using testing::Bench;
using testing::SERIAL;
using testing::ScaledClock;
using testing::dropped;
using testing::DROPPED;

TEST(TransferWorkers, FreshCopiesThenReuseCountedAsSkipped) {
    Bench bench;
    const std::string jpg = bench.add("/DCIM/100APPLE/IMG_0001.JPG", std::string(300000, 'j'));
    const std::string mov = bench.add("/DCIM/100APPLE/IMG_0002.MOV", "movie bytes");
    const std::vector<transfer_item> items = {{"/DCIM/100APPLE/IMG_0001.JPG", 300000},
                                              {"/DCIM/100APPLE/IMG_0002.MOV", 11}};
    const transfer_summary first = bench.run(items, {.num_workers = 2});
    EXPECT_EQ(first.copied, 2);
    EXPECT_EQ(first.skipped, 0);
    EXPECT_EQ(first.failed, 0);
    EXPECT_EQ(ky::testing::read_file(bench.dest / "DCIM/100APPLE/IMG_0001.JPG"), jpg);
    EXPECT_EQ(ky::testing::read_file(bench.dest / "DCIM/100APPLE/IMG_0002.MOV"), mov);
    EXPECT_EQ(bench.recorded("/DCIM/100APPLE/IMG_0001.JPG", 300000, "layout=0;jpeg=0;keep=1"),
              std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG"});
    EXPECT_EQ(bench.recorder.count("Saved: IMG_0001.JPG"), 1u);
    const std::string receipt = bench.receipt_text();
    EXPECT_NE(receipt.find("/DCIM/100APPLE/IMG_0001.JPG," + (bench.dest / "DCIM/100APPLE/IMG_0001.JPG").string() +
                           ",300000,complete,"),
              std::string::npos)
        << receipt;
    EXPECT_NE(receipt.find("/DCIM/100APPLE/IMG_0002.MOV,"), std::string::npos);

    const int opens_before = bench.phone->request_count("fopen");
    const transfer_summary second = bench.run(items, {.num_workers = 2});
    EXPECT_EQ(second.copied, 0);
    EXPECT_EQ(second.skipped, 2);
    EXPECT_EQ(bench.phone->request_count("fopen"), opens_before);
    EXPECT_EQ(bench.recorder.count("Verified existing copy: IMG_0001.JPG"), 1u);
    EXPECT_EQ(files_below(bench.dest / "DCIM"), (std::vector<std::string>{"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.MOV"}));
    EXPECT_NE(bench.receipt_text().find(",300000,complete,"), std::string::npos);
}

TEST(TransferWorkers, SavedOriginalOnlyGetsItsJpeg) {
    Bench bench;
    const std::string heic = bench.add("/DCIM/100APPLE/IMG_0003.HEIC", make_heic(bench.dir.path()));
    const auto size = static_cast<std::int64_t>(heic.size());
    const std::vector<transfer_item> items = {{"/DCIM/100APPLE/IMG_0003.HEIC", size}};
    EXPECT_EQ(bench.run(items).copied, 1);
    const int opens_before = bench.phone->request_count("fopen");

    const transfer_summary converted = bench.run(
        items, {.convert_heic = true, .delete_heic_after_convert = true, .keep_heic_original = false});
    EXPECT_EQ(converted.skipped, 1);
    EXPECT_EQ(converted.copied, 0);
    EXPECT_EQ(bench.phone->request_count("fopen"), opens_before);
    EXPECT_EQ(ky::testing::read_file(bench.dest / "DCIM/100APPLE/IMG_0003.HEIC"), heic);
    EXPECT_TRUE(fs::exists(bench.dest / "DCIM/100APPLE/IMG_0003.jpg"));
    EXPECT_EQ(bench.recorded("/DCIM/100APPLE/IMG_0003.HEIC", size, "layout=0;jpeg=1;keep=0"),
              (std::vector<std::string>{"DCIM/100APPLE/IMG_0003.HEIC", "DCIM/100APPLE/IMG_0003.jpg"}));
    EXPECT_EQ(bench.recorder.count("Verified existing copy: IMG_0003.HEIC"), 1u);
}

TEST(TransferWorkers, ConvertedAndDeletedHeicRecordsOnlyTheJpeg) {
    Bench bench;
    const std::string heic = bench.add("/DCIM/100APPLE/IMG_0004.HEIC", make_heic(bench.dir.path()));
    const auto size = static_cast<std::int64_t>(heic.size());
    const transfer_summary summary = bench.run({{"/DCIM/100APPLE/IMG_0004.HEIC", size}},
                                               {.convert_heic = true, .delete_heic_after_convert = true});
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(files_below(bench.dest / "DCIM"), std::vector<std::string>{"100APPLE/IMG_0004.jpg"});
    EXPECT_EQ(bench.recorded("/DCIM/100APPLE/IMG_0004.HEIC", size, "layout=0;jpeg=1;keep=0"),
              std::vector<std::string>{"DCIM/100APPLE/IMG_0004.jpg"});
    const std::string receipt = bench.receipt_text();
    EXPECT_NE(receipt.find((bench.dest / "DCIM/100APPLE/IMG_0004.jpg").string()), std::string::npos);
    EXPECT_EQ(receipt.find((bench.dest / "DCIM/100APPLE/IMG_0004.HEIC").string()), std::string::npos)
        << "the receipt names the HEIC copy: " << receipt;
    EXPECT_EQ(bench.recorder.count("Removed local HEIC copy after verified JPEG save: IMG_0004.HEIC"), 1u);
    ASSERT_EQ(bench.recorder.saved.size(), 1u);
    EXPECT_EQ(bench.recorder.saved[0].local_path, (bench.dest / "DCIM/100APPLE/IMG_0004.jpg").string());
}

TEST(TransferWorkers, FileDroppingThreeTimesIsRequeuedTwiceThenFailed) {
    Bench bench;
    bench.add("/DCIM/100APPLE/A.JPG", "aaaa");
    bench.add("/DCIM/100APPLE/X.JPG", "xxxx");
    bench.add("/DCIM/100APPLE/B.JPG", "bbbb");
    bench.phone->set_hook([](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == "/DCIM/100APPLE/X.JPG") throw dropped();
    });
    const transfer_summary summary =
        bench.run({{"/DCIM/100APPLE/A.JPG", 4}, {"/DCIM/100APPLE/X.JPG", 4}, {"/DCIM/100APPLE/B.JPG", 4}},
                  {.num_workers = 1});
    EXPECT_EQ(summary.copied, 2);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_TRUE(summary.errors.empty());
    EXPECT_EQ(bench.phone->request_count("fopen"), 2 + 3);
    EXPECT_EQ(bench.recorder.count(DROPPED), 2u);
    EXPECT_EQ(bench.recorder.count("Could not finish X.JPG: " + std::string(dropped().what())), 1u);
    ASSERT_EQ(bench.recorder.failed.size(), 1u);
    EXPECT_EQ(bench.recorder.failed[0].first, "/DCIM/100APPLE/X.JPG");
    // A requeued file goes last. Each drop with a file left is followed by one reconnect after
    // 0.5 s, since every reopening succeeds; the third fails X, the last file, and leaves nothing
    // to reconnect for.
    EXPECT_EQ(bench.reconnect_waits(), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(files_below(bench.dest / "DCIM"), (std::vector<std::string>{"100APPLE/A.JPG", "100APPLE/B.JPG"}));
    const std::string receipt = bench.receipt_text();
    EXPECT_NE(receipt.find("/DCIM/100APPLE/X.JPG," + (bench.dest / "DCIM/100APPLE/X.JPG").string() + ",4,failed,1,"),
              std::string::npos)
        << receipt;
}

// A connection that gives up says that the others carry on only while they do: another worker is
// still at work and a file is still queued or in its hands. After the last file, with no other
// connection at work, it says what is true instead, and tells of no reconnect it will not make.
TEST(TransferWorkers, AConnectionThatGivesUpSaysTheOthersCarryOnOnlyWhileTheyDo) {
    const std::string carry_on = "One transfer connection couldn't open, so the others carry on. Details: ";
    const std::string ended = "A transfer connection ended with no file left to copy. Details: ";
    const auto starting = [](const std::vector<std::string>& lines, const std::string& head) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(head); });
    };
    const device_link::NativeDeviceError refused("Apple's device service isn't running.", std::nullopt,
                                                 std::string(device_faults::SERVICE_STOPPED));
    const struct Row {
        const char* name;
        int workers;
        bool others_at_work;
    } rows[] = {
        {"the last file keeps losing its session; one worker", 1, false},
        {"a second worker is refused while the first holds a file", 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        std::vector<transfer_item> items;
        for (const char* name : {"A.JPG", "B.JPG", "X.JPG"}) {
            const std::string remote = std::string("/DCIM/100APPLE/") + name;
            items.emplace_back(remote, static_cast<std::int64_t>(bench.add(remote, "data").size()));
        }
        // The worker whose read comes first holds it until the other has given up and said so.
        // The other's openings are refused from then on; one it opened before loses its session
        // at its first read, and its reopening is refused.
        std::mutex holder_lock;
        std::string holder;  // the thread of the held read
        Recorder& recorder = bench.recorder;
        const auto said = [&] { return starting(recorder.log(), carry_on) + starting(recorder.log(), ended) > 0; };
        bench.phone->set_hook([&, others = row.others_at_work](const std::string& operation,
                                                               const std::string& argument) {
            if (!others) {
                if (operation == "fopen" && argument == "/DCIM/100APPLE/X.JPG") throw dropped();
                return;
            }
            std::unique_lock lock(holder_lock);
            if (operation == "connect" && !holder.empty()) throw refused;
            if (operation != "fread") return;
            if (holder.empty()) {
                holder = ky::current_thread_name();
                lock.unlock();
                EXPECT_TRUE(ky::testing::eventually(said, ky::testing::HANG_GUARD));
            } else if (holder != ky::current_thread_name() && !said()) {
                throw dropped();
            }
        });
        const transfer_summary summary = bench.run(items, {.num_workers = row.workers});
        const std::vector<std::string> lines = bench.recorder.log();
        std::printf("%s: %s\n", row.name, ::testing::PrintToString(lines).c_str());
        EXPECT_TRUE(summary.errors.empty()) << summary.errors[0];
        EXPECT_EQ(summary.copied + summary.failed, 3);
        EXPECT_EQ(starting(lines, carry_on), row.others_at_work ? 1 : 0);
        EXPECT_EQ(starting(lines, ended), row.others_at_work ? 0 : 1);
        if (row.others_at_work) {
            EXPECT_EQ(bench.recorder.count(carry_on + refused.what()), 1u);
        } else {
            EXPECT_EQ(bench.recorder.count(ended + dropped().what()), 1u);
            // The last drop left nothing to reconnect for: no reconnect is told or waited for.
            EXPECT_EQ(bench.recorder.count(DROPPED), 2u);
            EXPECT_EQ(bench.reconnect_waits(), (std::vector<double>{0.5, 0.5}));
        }
    }
}

// The last files of a run of three workers fail together, each having lost its session at a read as
// often as a file may, once every other file is saved. Each connection opened every time, so no
// worker says that it couldn't open, nor that the others carry on: not the first to give up, whose
// run still has the others' files in hand (they are held until it has said how it ended), nor
// the others. Each says that it ended with no file left to copy.
TEST(TransferWorkers, LastFilesFailingTogetherAreNoConnectionThatCouldNotOpen) {
    for (const testing::LastFilesCase& row : testing::LAST_FILES_CASES) {
        SCOPED_TRACE(row.name);
        Bench bench;
        std::vector<transfer_item> items;
        for (const std::string& remote : row.on_phone(row.queue))
            items.emplace_back(remote, static_cast<std::int64_t>(bench.add(remote, "data").size()));
        Recorder& recorder = bench.recorder;
        const auto saved = [&] {
            std::lock_guard lock(recorder.mutex);
            return recorder.saved.size();
        };
        const testing::FilesFailingTogether failing(
            row, {.lines = [&] { return recorder.log(); }, .saved = saved});
        bench.phone->set_hook(failing.hook());
        // The real clock: the held reads wait for other workers, which the engine's watch must
        // not take for a phone that fell silent, however busy the machine.
        const transfer_summary summary =
            bench.run(items, {.num_workers = 3, .clock = std::make_shared<ScaledClock>(1.0)});
        const std::vector<std::string> lines = recorder.log();
        std::printf("%s:\n", row.name);
        for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
        EXPECT_TRUE(summary.errors.empty()) << summary.errors[0];
        EXPECT_EQ(summary.copied, static_cast<std::int64_t>(row.saved()));
        EXPECT_EQ(summary.failed, static_cast<std::int64_t>(row.lost.size()));
        EXPECT_EQ(testing::starting_with(lines, testing::CARRY_ON), 0u);
        EXPECT_EQ(recorder.count(testing::ENDED + dropped().what()), row.lost.size());
        EXPECT_EQ(recorder.count(DROPPED), 2 * row.lost.size());
        for (const std::string& name : row.lost)
            EXPECT_EQ(recorder.count("Could not finish " + name + ": " + std::string(dropped().what())), 1u)
                << name;
    }
}

// The receipt refuses the row of a file that lost its session too often: the run ends with the
// receipt's error, as for any file's row, and never as a connection that failed or one the others
// carry on without.
TEST(TransferWorkers, AReceiptThatRefusesTheRowOfAFileThatKeptLosingItsSessionEndsTheRun) {
    Bench bench;
    std::vector<transfer_item> items;
    for (const char* name : {"A.JPG", "X.JPG", "B.JPG", "C.JPG"}) {
        const std::string remote = std::string("/DCIM/100APPLE/") + name;
        items.emplace_back(remote, static_cast<std::int64_t>(bench.add(remote, "data").size()));
    }
    bench.phone->set_hook([](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == "/DCIM/100APPLE/X.JPG") throw dropped();
    });
    bench.before_receipt_row = [](const std::string& remote, bool ok) {
        if (remote == "/DCIM/100APPLE/X.JPG" && !ok) throw std::runtime_error("No space left on device");
    };
    const transfer_summary summary = bench.run(items, {.num_workers = 1});
    EXPECT_EQ(summary.errors,
              std::vector<std::string>{"The transfer receipt could not be saved: No space left on device"});
    EXPECT_EQ(summary.copied, 3);
    EXPECT_EQ(bench.recorder.count("Transfer needs attention: The transfer receipt could not be saved: No space "
                                   "left on device"),
              1u);
}

// The phone goes away while the second file is read and never comes back.
void unplug_for_good(Bench& bench) {
    bench.add("/DCIM/100APPLE/A.JPG", "aaaa");
    bench.add("/DCIM/100APPLE/B.JPG", "bbbb");
    bench.add("/DCIM/100APPLE/C.JPG", "cccc");
    auto phone = bench.phone.get();
    bench.phone->set_hook([phone](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == "/DCIM/100APPLE/B.JPG") {
            phone->unplug(SERIAL);
            throw dropped();
        }
    });
}

TEST(TransferWorkers, UsbPhoneUnpluggedForGoodGivesUpAfterThreeReconnects) {
    Bench bench("USB");
    unplug_for_good(bench);
    const transfer_summary summary =
        bench.run({{"/DCIM/100APPLE/A.JPG", 4}, {"/DCIM/100APPLE/B.JPG", 4}, {"/DCIM/100APPLE/C.JPG", 4}},
                  {.num_workers = 1, .connection_type = "USB"});
    EXPECT_EQ(summary.copied, 1);
    // The files it never got to are left for the next run, as after a stop: the phone went.
    EXPECT_EQ(summary.failed, 0);
    ASSERT_EQ(summary.errors.size(), 1u);
    EXPECT_EQ(summary.connection_lost, summary.errors[0]);
    const std::string prefix = "Couldn't keep a connection to your iPhone. " +
                               device_faults::failure(device_faults::NO_DEVICE) + " Details: ";
    EXPECT_EQ(summary.errors[0].rfind(prefix, 0), 0u) << summary.errors[0];
    EXPECT_GT(summary.errors[0].size(), prefix.size());
    EXPECT_EQ(bench.reconnect_waits(), (std::vector<double>{0.5, 1.0, 2.0}));
    EXPECT_EQ(bench.recorder.count(DROPPED), 1u);
    EXPECT_EQ(bench.recorder.count("Transfer needs attention: " + summary.errors[0]), 1u);
}

TEST(TransferWorkers, WifiPhoneUnpluggedForGoodGivesUpAfterTenReconnects) {
    Bench bench("Network");
    unplug_for_good(bench);
    const transfer_summary summary =
        bench.run({{"/DCIM/100APPLE/A.JPG", 4}, {"/DCIM/100APPLE/B.JPG", 4}, {"/DCIM/100APPLE/C.JPG", 4}},
                  {.num_workers = 1, .connection_type = "Network"});
    EXPECT_EQ(summary.copied, 1);
    ASSERT_EQ(summary.errors.size(), 1u);
    EXPECT_EQ(summary.errors[0].rfind("Couldn't keep a connection to your iPhone. " +
                                          device_faults::failure(device_faults::NO_DEVICE) + " Details: ",
                                      0),
              0u)
        << summary.errors[0];
    EXPECT_EQ(bench.reconnect_waits(), (std::vector<double>{0.5, 1, 2, 4, 4, 4, 4, 4, 4, 4}));
}

TEST(TransferWorkers, PhonePluggedBackInTimeGoesOn) {
    Bench bench;
    bench.add("/DCIM/100APPLE/A.JPG", "aaaa");
    bench.add("/DCIM/100APPLE/B.JPG", "bbbb");
    bench.add("/DCIM/100APPLE/C.JPG", "cccc");
    auto phone = bench.phone.get();
    auto away = std::make_shared<std::atomic<int>>(-1);  // openings until the phone is back
    bench.phone->set_hook([phone, away](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == "/DCIM/100APPLE/B.JPG" && away->load() == -1) {
            away->store(3);
            phone->unplug(SERIAL);
            throw dropped();
        }
        if (operation == "connect" && away->load() > 0 && --*away == 0)
            phone->add_device({.serial = SERIAL, .connection_type = "USB"});
    });
    const transfer_summary summary =
        bench.run({{"/DCIM/100APPLE/A.JPG", 4}, {"/DCIM/100APPLE/B.JPG", 4}, {"/DCIM/100APPLE/C.JPG", 4}},
                  {.num_workers = 1});
    EXPECT_EQ(summary.copied, 3);
    EXPECT_TRUE(summary.errors.empty());
    EXPECT_EQ(bench.reconnect_waits(), (std::vector<double>{0.5, 1.0, 2.0}));
    EXPECT_EQ(files_below(bench.dest / "DCIM"),
              (std::vector<std::string>{"100APPLE/A.JPG", "100APPLE/B.JPG", "100APPLE/C.JPG"}));
}

TEST(TransferWorkers, TwoWorkersInFlatLayoutNeverShareANameOrOverwrite) {
    Bench bench;
    const std::string first = bench.add("/DCIM/100APPLE/IMG_0001.JPG", std::string(200000, '1'));
    const std::string second = bench.add("/DCIM/101APPLE/IMG_0001.JPG", std::string(200000, '2'));
    std::ofstream(bench.dest / "IMG_0001.JPG") << "already here";
    // Both workers reach their file before either is published.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    bench.phone->set_hook([arrived](const std::string& operation, const std::string&) {
        if (operation != "fopen") return;
        ++*arrived;
        for (int i = 0; i < 400 && arrived->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const transfer_summary summary =
        bench.run({{"/DCIM/100APPLE/IMG_0001.JPG", 200000}, {"/DCIM/101APPLE/IMG_0001.JPG", 200000}},
                  {.num_workers = 2, .flatten = true});
    EXPECT_EQ(summary.copied, 2);
    EXPECT_EQ(ky::testing::read_file(bench.dest / "IMG_0001.JPG"), "already here");
    const std::string a = ky::testing::read_file(bench.dest / "IMG_0001 (1).JPG");
    const std::string b = ky::testing::read_file(bench.dest / "IMG_0001 (2).JPG");
    EXPECT_TRUE((a == first && b == second) || (a == second && b == first));
}

}  // namespace
}  // namespace ky::pull_engine

namespace ky::pull_engine {
namespace {

// A clock that runs scaled down and sets the controller's stop event when asked for one wait.
class StopOnWait final : public EngineClock {
public:
    StopOnWait(double stop_at) : stop_at_(stop_at) {}
    double monotonic() const override { return inner_.monotonic(); }
    void sleep(double seconds) const override { inner_.sleep(seconds); }
    bool wait(const Event& event, double seconds) const override {
        if (seconds == stop_at_ && controller) controller->_stop_event.set();
        return inner_.wait(event, seconds);
    }
    std::vector<double> waits() const { return inner_.waits(0.3); }
    TransferController* controller = nullptr;

private:
    double stop_at_;
    ScaledClock inner_{0.005};
};

TEST(RetryingSession, RetriesRetryableOpeningsWithGrowingWaits) {
    struct Case {
        int failures;
        double stop_at;  // the wait during which a stop arrives; 0: none
        std::string outcome;
        std::vector<double> waits;
    };
    const Case cases[] = {
        {3, 0, "opened", {0.5, 1, 2}},
        {4, 0, "no_device", {0.5, 1, 2}},
        {4, 1.0, "Transfer stopped.", {0.5, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        TempDir dir;
        auto phone = std::make_shared<FakePhone>();
        phone_bridge::ScopedBackend use(phone);
        phone->add_device({.serial = SERIAL});
        auto failures_left = std::make_shared<std::atomic<int>>(c.failures);
        phone->set_hook([failures_left](const std::string& operation, const std::string&) {
            if (operation == "connect" && failures_left->fetch_sub(1) > 0)
                throw device_link::NativeDeviceError("No device found", -3, "no_device", "Opening device");
        });
        auto clock = std::make_shared<StopOnWait>(c.stop_at);
        TransferController controller({.dest_root = dir.path().string(), .device_id = SERIAL, .clock = clock});
        clock->controller = &controller;
        std::string outcome;
        try {
            controller._retrying_session(SERIAL, [&](AfcObject& service) { outcome = "opened"; (void)service; });
        } catch (const TransferCancelled& e) {
            outcome = e.what();
            EXPECT_EQ(device_faults::classify(e.cause()), "no_device");
        } catch (const std::exception& e) {
            outcome = device_faults::classify(e);
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(clock->waits(), c.waits);
    }
}

TEST(TransferWorkers, SurplusWorkersRetireAtAFileBoundary) {
    Bench bench;
    std::vector<transfer_item> items;
    for (int i = 0; i < 12; ++i) {
        const std::string path = "/DCIM/100APPLE/IMG_" + std::to_string(1000 + i) + ".JPG";
        bench.add(path, "data" + std::to_string(i));
        items.emplace_back(path, static_cast<std::int64_t>(("data" + std::to_string(i)).size()));
    }
    // Every read waits until the pool has been made smaller once.
    auto scaled = std::make_shared<Event>();
    bench.phone->set_hook([scaled](const std::string& operation, const std::string&) {
        if (operation == "fopen") scaled->wait(5);
    });
    TransferOptions options{.num_workers = 3};
    TransferController* running = nullptr;
    std::mutex running_lock;
    options.worker_callback = [&](int, const worker_status& info) {
        std::lock_guard lock(running_lock);
        if (info.status == "copying" && running && !scaled->is_set()) {
            running->scale_workers(1);
            scaled->set();
        }
    };
    options.items = items;
    options.dest_root = bench.dest.string();
    options.device_id = SERIAL;
    options.clock = bench.clock;
    std::map<int, int> saved_by_worker;
    options.success_callback = [&](const saved_file_result& result) {
        std::lock_guard lock(running_lock);
        ++saved_by_worker[result.worker_id];
    };
    TransferController controller(std::move(options));
    {
        std::lock_guard lock(running_lock);
        running = &controller;
    }
    const transfer_summary summary = controller.run();
    EXPECT_EQ(summary.copied, 12);
    // Whatever the others had in hand they finished; after that one worker did all the rest.
    int busiest = 0;
    for (const auto& [wid, count] : saved_by_worker) busiest = std::max(busiest, count);
    EXPECT_GE(busiest, 12 - 2);
}

}  // namespace
}  // namespace ky::pull_engine
