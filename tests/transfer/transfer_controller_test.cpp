// TransferController before and around a run: construction, control from other threads,
// failures and receipt rows, progress and statistics.

#include "transfer/transfer_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "transfer/persistence_error.h"
#include "transfer/resolved_path.h"

namespace ky::pull_engine {
namespace {

using ky::testing::ManualClock;
using ky::testing::Recorder;
using ky::testing::TempDir;

// Sets only the destination, which is named but not created. Tests that need items, callbacks or a
// clock add them before building the controller.
TransferOptions base_options(const TempDir& dir) {
    TransferOptions options;
    options.dest_root = (dir / "dest").string();
    return options;
}

// --- Construction ---

struct ConstructionCase {
    const char* name;
    std::vector<transfer_item> items;
    // Holds an int, a text or a real, so the table can show the conversion: "4" gives 4, 2.9 is
    // cut to 2, and "many" is refused with an error.
    WholeNumber workers;
    std::string connection_type;
    // Expected: either the error text, or the stored items and worker count.
    const char* error;
    // Only an exact repeat of path and size is dropped, and the given order is kept. /DCIM/A with
    // sizes 10 and 11 therefore stays as two items.
    std::vector<transfer_item> stored;
    int num_workers;
};

// Each row passes one set of arguments to the constructor and expects either an error text or the
// stored result. The worker count is held to 1 through 8, so 0 and -5 become 1 while 9 and 100
// become 8.
TEST(TransferControllerConstruction, ValidatesAndNormalisesItsArguments) {
    const std::vector<ConstructionCase> cases = {
        {"duplicates dropped", {{"/DCIM/A", 10}, {"/DCIM/A", 10}, {"/DCIM/B", 20}}, 3, "USB", nullptr,
         {{"/DCIM/A", 10}, {"/DCIM/B", 20}}, 3},
        {"same path, two sizes", {{"/DCIM/A", 10}, {"/DCIM/A", 11}}, 3, "USB", nullptr, {{"/DCIM/A", 10}, {"/DCIM/A", 11}}, 3},
        {"empty items", {}, 3, "Network", nullptr, {}, 3},
        {"negative size", {{"/DCIM/A", 10}, {"/DCIM/B", -1}}, 3, "USB", "Scanned file sizes cannot be negative.", {}, 0},
        {"zero workers", {{"/DCIM/A", 1}}, 0, "USB", nullptr, {{"/DCIM/A", 1}}, 1},
        {"negative workers", {{"/DCIM/A", 1}}, -5, "USB", nullptr, {{"/DCIM/A", 1}}, 1},
        {"nine workers", {{"/DCIM/A", 1}}, 9, "USB", nullptr, {{"/DCIM/A", 1}}, 8},
        {"a hundred workers", {{"/DCIM/A", 1}}, 100, "USB", nullptr, {{"/DCIM/A", 1}}, 8},
        {"workers as text", {{"/DCIM/A", 1}}, "4", "USB", nullptr, {{"/DCIM/A", 1}}, 4},
        {"workers as real", {{"/DCIM/A", 1}}, 2.9, "USB", nullptr, {{"/DCIM/A", 1}}, 2},
        {"workers not a number", {{"/DCIM/A", 1}}, "many", "USB", "invalid literal for int() with base 10: 'many'", {}, 0},
        {"lower-case usb", {{"/DCIM/A", 1}}, 3, "usb", "Connection type must be USB or Network.", {}, 0},
        {"Wi-Fi", {{"/DCIM/A", 1}}, 3, "Wi-Fi", "Connection type must be USB or Network.", {}, 0},
        {"empty connection type", {{"/DCIM/A", 1}}, 3, "", "Connection type must be USB or Network.", {}, 0},
        // The connection type is checked before the sizes.
        {"bad type and negative size", {{"/DCIM/A", -1}}, 3, "usb", "Connection type must be USB or Network.", {}, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each pass because the options are moved into the controller.
        auto options = base_options(dir);
        options.items = c.items;
        options.num_workers = c.workers;
        options.connection_type = c.connection_type;
        if (c.error) {
            try {
                TransferController controller(std::move(options));
                // Reached only when the constructor accepted arguments it had to refuse. Without
                // this line such a row would pass unnoticed, since the check on the text sits in
                // the handler.
                ADD_FAILURE() << "no error";
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
            // An error row has no controller left to examine, and its stored items and worker
            // count are mere fillers.
            continue;
        }
        TransferController controller(std::move(options));
        EXPECT_EQ(controller.items, c.stored);
        EXPECT_EQ(controller.total, static_cast<std::int64_t>(c.stored.size()));
        // Summed over the expected items, not the given ones, so a dropped duplicate must not
        // count: the first row gives 10 + 20 = 30 bytes, not 40.
        std::int64_t bytes = 0;
        for (const auto& item : c.stored) bytes += item.second;
        EXPECT_EQ(controller._bytes_total, bytes);
        // The queue is already filled by the constructor, with one entry for each item kept.
        EXPECT_EQ(controller.q.size(), c.stored.size());
        EXPECT_EQ(controller.num_workers, c.num_workers);
        EXPECT_EQ(controller._desired_workers, c.num_workers);
    }
}

TEST(TransferControllerConstruction, StoresTheRestAsGiven) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto options = base_options(dir);
    // The path goes through a link and ends in a directory that does not exist, so resolving it
    // has to cope with both at once.
    options.dest_root = (dir / "link" / "photos").string();
    options.device_id = "";
    TransferController controller(std::move(options));
    // The root is canonical: links resolved, the part still to be made kept.
    EXPECT_EQ(controller.dest_root, (copy_records::resolved_path(dir.path()) / "real" / "photos").string());
    // An empty device id is stored as no id at all, so later code has one form of "unknown" to
    // test for.
    EXPECT_FALSE(controller.device_id.has_value());
    EXPECT_EQ(controller.connection_type, "USB");
    // This is the text for untouched conversion options. A changed default or a changed spelling
    // of the variant shows up here.
    EXPECT_EQ(controller._variant, "layout=0;jpeg=0;keep=1");
    // Construction only works the path out; it leaves the disk as it was.
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "photos"));
}

TEST(TransferControllerConstruction, DeleteOriginalOnlyWhenConvertingDeletingAndNotKeeping) {
    struct Case {
        bool convert, del, keep, expected;
    };
    TempDir dir;
    // The first three rows each break exactly one of the three conditions, and the last meets them
    // all. A check that forgot one condition would fail on the row that breaks it.
    for (const auto& c : std::vector<Case>{{false, true, false, false},
                                           {true, true, true, false},
                                           {true, false, false, false},
                                           {true, true, false, true}}) {
        auto options = base_options(dir);
        options.convert_heic = c.convert;
        options.delete_heic_after_convert = c.del;
        options.keep_heic_original = c.keep;
        TransferController controller(std::move(options));
        EXPECT_EQ(controller._delete_original(), c.expected) << c.convert << c.del << c.keep;
        // The last character of the variant is its keep flag, and it follows the outcome, not the
        // raw option. In the third row keeping is off but deletion is off too, so the original
        // stays and the text still ends in 1.
        EXPECT_EQ(controller._variant.back() == '0', c.expected);
    }
}

TEST(TransferControllerConstruction, SummaryAndFailedItemsAreCopies) {
    TempDir dir;
    auto options = base_options(dir);
    options.items = {{"/DCIM/A", 1}, {"/DCIM/B", 2}};
    TransferController controller(std::move(options));
    auto summary = controller.summary();
    EXPECT_EQ(summary.copied, 0);
    EXPECT_EQ(summary.skipped, 0);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_FALSE(summary.stopped);
    EXPECT_TRUE(summary.errors.empty());
    EXPECT_EQ(summary.total, 2);

    // One fatal error and one failed file go in, so both lists have something to lose. The fatal
    // text lands in errors and the file's failure does not, which is why errors holds just "first"
    // below.
    controller._fatal(std::string("first"));
    controller._failure("/DCIM/A", 1, "", 1, std::string("bad"));
    summary = controller.summary();
    // Changes the returned summary, and the failed items are cleared below in the same way. The
    // controller's own lists must not follow, or a caller could alter a run by editing its report.
    summary.errors.push_back("changed");
    auto failed = controller.failed_items();
    failed.clear();
    EXPECT_EQ(controller.errors, std::vector<std::string>{"first"});
    EXPECT_EQ(controller.failed_items(), (std::vector<transfer_item>{{"/DCIM/A", 1}}));
}

// --- Control from other threads ---

TEST(TransferControllerControl, PauseResumeStopFromAnotherThreadSetTheEventsAndLogOncePerCall) {
    TempDir dir;
    Recorder recorder;
    auto options = base_options(dir);
    recorder.attach(options);
    TransferController controller(std::move(options));

    // Joining at once means the call has finished before its effects are read, so the checks need
    // no waiting and the recorder is not read while being written.
    std::thread([&] { controller.pause(); }).join();
    EXPECT_TRUE(controller._pause_event.is_set());
    EXPECT_EQ(recorder.count("Pausing at the next file chunk…"), 1u);

    std::thread([&] { controller.resume(); }).join();
    EXPECT_FALSE(controller._pause_event.is_set());
    EXPECT_EQ(recorder.count("Transfer resumed."), 1u);

    // A resume without a pause still logs.
    controller.resume();
    EXPECT_EQ(recorder.count("Transfer resumed."), 2u);

    // Paused again first, so that the stop has a pause to clear. The checks below need both: the
    // stop event set and the pause event no longer set.
    controller.pause();
    std::thread([&] { controller.stop(); }).join();
    EXPECT_TRUE(controller._stop_event.is_set());
    EXPECT_FALSE(controller._pause_event.is_set());
    // This flag tells a requested stop from one caused by an error: _fatal also sets the stop
    // event but leaves the flag false, as the test of repeated fatal errors shows.
    EXPECT_TRUE(controller._cancelled.load());
    EXPECT_EQ(recorder.count("Stopping safely; completed files are preserved."), 1u);
    // A repeated stop is harmless but not silent; it logs its line again, just as a repeated
    // resume does.
    controller.stop();
    EXPECT_EQ(recorder.count("Stopping safely; completed files are preserved."), 2u);
    EXPECT_TRUE(controller.summary().stopped);
}

TEST(TransferControllerControl, AThrowingLogCallbackNeverStopsTheOperation) {
    TempDir dir;
    auto options = base_options(dir);
    // Stands for a window whose log handler fails. Both pause and stop log, so each must contain
    // the exception itself.
    options.log_callback = [](const std::string&) { throw std::runtime_error("broken window"); };
    TransferController controller(std::move(options));
    EXPECT_NO_THROW(controller.pause());
    EXPECT_NO_THROW(controller.stop());
    // Checked as well as the absence of an exception, because a stop cut short by its own log line
    // would leave the run going.
    EXPECT_TRUE(controller._stop_event.is_set());
}

TEST(TransferControllerControl, StopInterruptsEveryOpenSessionEvenWhenOneFails) {
    TempDir dir;
    TransferController controller(base_options(dir));
    int first = 0, third = 0;
    // These addresses point to no objects. They serve only to tell the sessions apart, so nothing
    // may read through them.
    auto* a = reinterpret_cast<AfcObject*>(0x10);
    auto* b = reinterpret_cast<AfcObject*>(0x20);
    auto* c = reinterpret_cast<AfcObject*>(0x30);
    controller._add_service(a, [&] { ++first; });
    // Registered between the other two, so an interrupt pass that gave up at the first exception
    // would not reach every counter.
    controller._add_service(b, [] { throw OsError(107, "Transport endpoint is not connected"); });
    controller._add_service(c, [&] { ++third; });
    controller.stop();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(third, 1);
    // After the discard a second pass must skip the first session and still get past the failing
    // one: first stays at 1 while third goes from 1 to 2.
    controller._discard_service(a);
    controller._interrupt_sockets();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(third, 2);
}

TEST(TransferControllerControl, JoinWithoutWorkersReturnsAtOnce) {
    TempDir dir;
    TransferController controller(base_options(dir));
    // There is nothing to assert: run was not called, and a join that waited for workers would
    // hang the test here.
    controller.join();
}

// --- Failures, fatal errors and receipt rows ---

TEST(TransferControllerFailures, FatalTwiceRecordsOneErrorButInterruptsBothTimes) {
    TempDir dir;
    Recorder recorder;
    auto options = base_options(dir);
    recorder.attach(options);
    TransferController controller(std::move(options));
    int interrupts = 0;
    controller._add_service(reinterpret_cast<AfcObject*>(0x10), [&] { ++interrupts; });

    // The same text is given once as an exception and once as a string. Errors are compared by
    // text, so the second call adds no entry and no log line.
    controller._fatal(Error("The destination is in use."));
    controller._fatal(std::string("The destination is in use."));
    EXPECT_EQ(controller.errors, std::vector<std::string>{"The destination is in use."});
    EXPECT_EQ(recorder.count("Transfer needs attention: The destination is in use."), 1u);
    // The interrupt does not depend on the text being new. A session opened after the first fatal
    // error is thus still interrupted by the next one, even if the message repeats.
    EXPECT_EQ(interrupts, 2);
    EXPECT_TRUE(controller._stop_event.is_set());
    EXPECT_FALSE(controller._cancelled.load());

    // Another text is added after the first; case counts.
    controller._fatal(std::string("the destination is in use."));
    // The comparison is exact: a lower-case first letter makes a different error, and the sessions
    // are interrupted a third time.
    EXPECT_EQ(controller.errors.size(), 2u);
    EXPECT_EQ(controller.errors[1], "the destination is in use.");
    EXPECT_EQ(interrupts, 3);
}

TEST(TransferControllerFailures, FailureIsRecordedReportedAndWrittenToTheReceipt) {
    TempDir dir;
    Recorder recorder;
    auto options = base_options(dir);
    recorder.attach(options);
    TransferController controller(std::move(options));

    controller._failure("/DCIM/100APPLE/IMG_0001.HEIC", 10, "", 2, Error("The source size changed since the scan. Scan again."));
    controller._failure("/DCIM/100APPLE/IMG_0002.JPG", 5, "/d/IMG_0002.JPG", 1, std::string("gone"));
    // Fails the first file again with another size. The list of failed items updates its entry in
    // place, 10 becoming 12, while the log, the callbacks and the receipt each get a further
    // report.
    controller._failure("/DCIM/100APPLE/IMG_0001.HEIC", 12, "/d/IMG_0001.HEIC", 3, std::string("again"));

    // One entry per path, in first-failure order, with the latest size.
    EXPECT_EQ(controller.failed_items(),
              (std::vector<transfer_item>{{"/DCIM/100APPLE/IMG_0001.HEIC", 12}, {"/DCIM/100APPLE/IMG_0002.JPG", 5}}));
    // The log shows only the last part of the path, whereas the failure callback and the receipt
    // get the whole remote path.
    EXPECT_EQ(recorder.log(),
              (std::vector<std::string>{
                  "Could not finish IMG_0001.HEIC: The source size changed since the scan. Scan again.",
                  "Could not finish IMG_0002.JPG: gone", "Could not finish IMG_0001.HEIC: again"}));
    // Three calls give three reports although only two paths failed; the merging applies to the
    // list of failed items alone.
    ASSERT_EQ(recorder.failed.size(), 3u);
    EXPECT_EQ(recorder.failed[0], (std::pair<std::string, std::string>{
                                      "/DCIM/100APPLE/IMG_0001.HEIC",
                                      "The source size changed since the scan. Scan again."}));
    ASSERT_EQ(recorder.workers.size(), 3u);
    EXPECT_EQ(recorder.workers[0].first, 2);
    EXPECT_EQ(recorder.workers[0].second.status, "failed");
    EXPECT_EQ(recorder.workers[0].second.last_file, "IMG_0001.HEIC");
    ASSERT_EQ(recorder.rows.size(), 3u);
    // The third row is the one to examine because it differs from the first in size, local path,
    // worker and text, so values left over from the first failure would show.
    const auto& row = recorder.rows[2];
    EXPECT_EQ(row.remote, "/DCIM/100APPLE/IMG_0001.HEIC");
    EXPECT_EQ(row.local, "/d/IMG_0001.HEIC");
    EXPECT_EQ(row.size, 12);
    EXPECT_FALSE(row.ok);
    EXPECT_EQ(row.worker, 3);
    EXPECT_EQ(row.error, "again");
}

TEST(TransferControllerFailures, APersistenceFailureGetsNoReceiptRow) {
    TempDir dir;
    Recorder recorder;
    auto options = base_options(dir);
    recorder.attach(options);
    TransferController controller(std::move(options));
    // The type of the error decides here. The file is still listed, logged and reported to both
    // callbacks, but no receipt row is tried, since saving records is what has just failed.
    controller._failure("/DCIM/A.JPG", 1, "", 1, copy_records::PersistenceError("Cannot write the checkpoint."));
    EXPECT_EQ(controller.failed_items().size(), 1u);
    EXPECT_EQ(recorder.failed.size(), 1u);
    EXPECT_EQ(recorder.workers.size(), 1u);
    EXPECT_EQ(recorder.count("Could not finish A.JPG: Cannot write the checkpoint."), 1u);
    EXPECT_TRUE(recorder.rows.empty());
}

TEST(TransferControllerFailures, AReceiptThatCannotBeWrittenBecomesPersistenceError) {
    TempDir dir;
    // The writer throws a PersistenceError in one pass and a plain OsError in the other. Both must
    // come out as a PersistenceError with the same prefix, so callers handle one type.
    for (const bool persistence : {false, true}) {
        auto options = base_options(dir);
        options.manifest_writer = [persistence](const std::string&, const std::string&, std::int64_t, bool, int,
                                                const std::optional<std::string>&) {
            if (persistence) throw copy_records::PersistenceError("Cannot write the transfer receipt at r.csv: full.");
            throw OsError(28, "No space left on device");
        };
        TransferController controller(std::move(options));
        try {
            controller._manifest("/DCIM/A", "/d/A", 1, true, 1);
            ADD_FAILURE() << "no error";
        } catch (const copy_records::PersistenceError& error) {
            EXPECT_EQ(std::string(error.what()),
                      persistence ? "The transfer receipt could not be saved: Cannot write the transfer receipt at r.csv: full."
                                  : "The transfer receipt could not be saved: No space left on device");
            // The original exception travels along as the cause, so wrapping does not lose it.
            EXPECT_TRUE(error.cause());
        }
        // _failure passes it on unchanged, after the file is recorded.
        EXPECT_THROW(controller._failure("/DCIM/B", 2, "", 1, std::string("x")), copy_records::PersistenceError);
        // The count is 1 and not 2 because the direct _manifest call above records no failed file.
        // It is also not 0, which shows that _failure lists the file before it tries the receipt.
        EXPECT_EQ(controller.failed_items().size(), 1u);
        // The lock is free again: another thread can take it.
        std::thread([&] { EXPECT_EQ(controller.summary().failed, 1); }).join();
    }
    // Without a writer nothing happens.
    TransferController quiet(base_options(dir));
    // The writer is optional, and a controller without one treats a receipt row as nothing to do.
    EXPECT_NO_THROW(quiet._manifest("/DCIM/A", "/d/A", 1, true, 1));
}

// --- Progress, statistics and worker status ---

TEST(TransferControllerProgress, StatisticsFollowTheFormulas) {
    struct Case {
        const char* name;
        int items;
        std::int64_t copied, skipped, failures, bytes_done;
        double elapsed;
        double progress;
        double files_per_second, bytes_per_second;
    };
    // Progress is (copied + skipped + failures) / items, while the file rate leaves failures out.
    // With 1 copied and 2 failed of 4 in 4 seconds, that gives 75 percent, 1 / 4 = 0.25 files and
    // 100 / 4 = 25 bytes per second. No items gives 0 percent, not a division by zero, and an
    // elapsed time of zero is replaced by 0.000001 seconds.
    const std::vector<Case> cases = {
        {"nothing to do", 0, 0, 0, 0, 0, 2.0, 0.0, 0.0, 0.0},
        {"nothing done yet", 4, 0, 0, 0, 0, 2.0, 0.0, 0.0, 0.0},
        {"half done", 4, 1, 1, 0, 300, 2.0, 50.0, 1.0, 150.0},
        {"failures count in progress only", 4, 1, 0, 2, 100, 4.0, 75.0, 0.25, 25.0},
        {"all done", 4, 3, 1, 0, 1000, 10.0, 100.0, 0.4, 100.0},
        {"zero elapsed", 4, 2, 0, 0, 200, 0.0, 50.0, 2.0 / 0.000001, 200.0 / 0.000001},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test moves this clock by hand, so the elapsed time is exactly the row's value and
        // the rates can be compared with fixed figures.
        auto clock = std::make_shared<ManualClock>();
        Recorder recorder;
        auto options = base_options(dir);
        for (int i = 0; i < c.items; ++i) options.items.emplace_back("/DCIM/F" + std::to_string(i), 250);
        options.clock = clock;
        recorder.attach(options);
        TransferController controller(std::move(options));
        // The counters are set directly in place of a run, which keeps the rows independent of
        // copying. Failures have no counter of their own; their number is the length of the list
        // filled below.
        controller._copied = c.copied;
        controller._skipped = c.skipped;
        for (int i = 0; i < c.failures; ++i) controller._failures.emplace_back("/DCIM/X" + std::to_string(i), 1);
        controller._bytes_done = c.bytes_done;
        clock->advance(c.elapsed);
        controller._emit_stats();
        ASSERT_EQ(recorder.progress.size(), 1u);
        EXPECT_DOUBLE_EQ(recorder.progress[0], c.progress);
        ASSERT_EQ(recorder.stats.size(), 1u);
        const auto& s = recorder.stats[0];
        // Failures are missing from completed on purpose of the formula: in the fourth row
        // progress says 75 percent while completed is 1 of 4.
        EXPECT_EQ(s.completed, c.copied + c.skipped);
        EXPECT_EQ(s.total, c.items);
        EXPECT_DOUBLE_EQ(s.files_per_second, c.files_per_second);
        EXPECT_EQ(s.bytes_done, c.bytes_done);
        // The total comes from the item sizes given at construction, 250 each, and does not depend
        // on how many bytes are done.
        EXPECT_EQ(s.bytes_total, 250 * c.items);
        EXPECT_DOUBLE_EQ(s.bytes_per_second, c.bytes_per_second);
    }
}

TEST(TransferControllerProgress, AThreeValueStatisticsCallbackGetsTheFirstThree) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>();
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> got;
    auto options = base_options(dir);
    options.items = {{"/DCIM/A", 1}, {"/DCIM/B", 1}};
    options.clock = clock;
    // The option also accepts this shorter signature; the byte figures are then left out.
    options.stats_callback = [&](std::int64_t completed, std::int64_t total, double fps) {
        got.emplace_back(completed, total, fps);
    };
    TransferController controller(std::move(options));
    controller._copied = 1;
    clock->advance(4.0);
    controller._emit_stats();
    // A second call with nothing changed reports the same figures again, 1 / 4.0 = 0.25, so
    // repeats are neither merged nor held back.
    controller._emit_stats();
    EXPECT_EQ(got, (std::vector<std::tuple<std::int64_t, std::int64_t, double>>{{1, 2, 0.25}, {1, 2, 0.25}}));
}

TEST(TransferControllerProgress, ThrowingOrMissingCallbacksReportNothingAndRaiseNothing) {
    TempDir dir;
    auto options = base_options(dir);
    options.progress_callback = [](double) { throw std::runtime_error("x"); };
    // Throws another exception type than its neighbours, so containing only runtime_error would
    // not be enough.
    options.stats_callback = [](std::int64_t, std::int64_t, double, std::int64_t, std::int64_t, double) {
        throw std::invalid_argument("y");
    };
    options.worker_callback = [](int, const worker_status&) { throw std::runtime_error("z"); };
    TransferController controller(std::move(options));
    EXPECT_NO_THROW(controller._emit_stats());
    EXPECT_NO_THROW(controller._emit_worker(1, "copying"));
    // With no callbacks set, emitting must not call an empty std::function, which would throw
    // bad_function_call.
    TransferController bare(base_options(dir));
    EXPECT_NO_THROW(bare._emit_stats());
    EXPECT_NO_THROW(bare._emit_worker(1, "copying"));
}

TEST(TransferControllerProgress, WorkerStatusCarriesItsFileCountAndRateOnlyWhenGiven) {
    TempDir dir;
    Recorder recorder;
    auto options = base_options(dir);
    recorder.attach(options);
    TransferController controller(std::move(options));
    // The file count is kept per worker: two increments for worker 2 show as 2 in its status,
    // while worker 3 still reports 0.
    controller._w_files.increment(2);
    controller._w_files.increment(2);
    // A rate of 0.0 is a real value and must arrive as one. Worker 3 passes nullopt instead and
    // must arrive without a rate, so the code cannot use zero to mean "not given".
    controller._emit_worker(2, "ok", "IMG_1.JPG", 0.0);
    controller._emit_worker(3, "copying", "IMG_2.JPG", std::nullopt, true);
    controller._emit_worker(1, "idle");
    ASSERT_EQ(recorder.workers.size(), 3u);
    const auto& [wid, ok] = recorder.workers[0];
    EXPECT_EQ(wid, 2);
    EXPECT_EQ(ok.status, "ok");
    EXPECT_EQ(ok.last_file, "IMG_1.JPG");
    EXPECT_EQ(ok.files, 2);
    ASSERT_TRUE(ok.mbps.has_value());
    EXPECT_EQ(*ok.mbps, 0.0);
    EXPECT_FALSE(ok.active);
    EXPECT_FALSE(recorder.workers[1].second.mbps.has_value());
    EXPECT_TRUE(recorder.workers[1].second.active);
    EXPECT_EQ(recorder.workers[1].second.files, 0);
    // Worker 1 was given only a status, so its file name falls back to empty text.
    EXPECT_EQ(recorder.workers[2].second.last_file, "");
}

}  // namespace
}  // namespace ky::pull_engine

namespace ky::pull_engine {
namespace {

TEST(WithThousands, GroupsDigitsByThree) {
    // The values sit on both sides of the first separator, 999 and 1,000, and reach a second one.
    // The minus sign is not counted as a digit: -1234 becomes -1,234.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(with_thousands(value), text) << value;
}

}  // namespace
}  // namespace ky::pull_engine
