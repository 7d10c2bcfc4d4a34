/*
 * Runs _pull_file against a scripted phone whose hooks change what stat, read and close report,
 * then checks the outcome, the files left on disk and the calls the phone received. Three endings
 * are told apart: a PullResult for a success or a failure of the file alone, SessionLost when the
 * connection is gone, and TransferCancelled after a stop. Fixture holds the phone, clock, log and
 * stop event that one pull shares. The last two tests are tables for the revision text and the
 * digit grouping used in messages.
 */
#include "transfer/pull_file.h"

#include "core/error.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/engine_test_support.h"
#include "transfer/engine_constants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::ScriptedAfc;

const std::string REMOTE = "/DCIM/100APPLE/IMG_0001.JPG";

// Every entry below a folder, recursively, as relative paths.
std::vector<std::string> entries(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are left out, so the DCIM/100APPLE parents made for a copy that then failed do
        // not count, while a forgotten partial file does.
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One pull's surroundings. The options it hands out point back into it, through the captured this
// and the address of stop, so it must stay in place and outlive the call that uses them.
struct Fixture {
    ::ky::testing::TempDir dir;
    ScriptedAfc afc;
    // Retry waits are recorded by this clock instead of being slept through, so tests can compare
    // them exactly.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::string> log;
    Event stop;
    // The parent folders do not exist at first, so a successful copy also shows that the pull
    // creates them.
    std::string local() const { return (dir.path() / "DCIM" / "100APPLE" / "IMG_0001.JPG").string(); }
    PullOptions options(int retries = 3) {
        return {.log_callback = [this](const std::string& line) { log.push_back(line); },
                .retries = retries,
                .stop_event = &stop,
                .clock = clock};
    }
};

TEST(PullFile, CopiesByteIdenticalInChunksAndNeverAsksForMore) {
    Fixture f;
    std::string data;
    // Multiples of 37 cut to one byte: the first is a zero byte and the fifth is 148, so treating
    // the data as text or ending it at a zero would show.
    for (int i = 0; i < 10; ++i) data.push_back(static_cast<char>(i * 37));
    f.afc.files[REMOTE] = {data};
    PullOptions options = f.options();
    options.chunk = 4;
    options.expected_size = 10;
    // Must match the revision built from the scripted file's own modification time, otherwise the
    // copy is refused before it starts.
    options.expected_revision = "{\"mtime\": 1700000000000000000}";
    const PullResult result = _pull_file(f.afc, REMOTE, f.local(), options);
    EXPECT_TRUE(result.ok) << result.message.value_or("");
    EXPECT_EQ(ky::testing::read_file(f.local()), data);
    // Ten bytes in chunks of four: the last request is cut to the 2 bytes remaining rather than
    // asking for 4 again.
    EXPECT_EQ(f.afc.read_sizes, (std::vector<std::int64_t>{4, 4, 2}));
    EXPECT_EQ(f.afc.closes, 1);
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG"});
    EXPECT_TRUE(f.log.empty());
}

// With zero bytes expected there is nothing to request, yet an empty file must still appear under
// the final name.
TEST(PullFile, EmptyFileIsPublishedWithoutReading) {
    Fixture f;
    f.afc.files[REMOTE] = {""};
    EXPECT_TRUE(_pull_file(f.afc, REMOTE, f.local(), f.options()).ok);
    EXPECT_TRUE(f.afc.read_sizes.empty());
    EXPECT_TRUE(fs::exists(f.local()));
    EXPECT_EQ(fs::file_size(f.local()), 0u);
}

TEST(PullFile, FailuresGiveTheirTextAndLeaveNothing) {
    struct Case {
        const char* name;
        // Runs after the default ten-byte file is set up, so a case can replace that file, change
        // the options or install hooks.
        std::function<void(Fixture&, PullOptions&)> arrange;
        std::string expected;  // "@" stands for the local path
    };
    // One byte longer than the size the first case expects, and long enough for the message to
    // need two separators.
    const std::string big(1234568, 'x');
    const Case cases[] = {
        {"size changed since the scan",
         [&](Fixture& f, PullOptions& o) {
             f.afc.files[REMOTE] = {big};
             o.expected_size = 1234567;
         },
         "The source changed since the scan (1,234,567 to 1,234,568 bytes). Scan again."},
        {"revision changed before copying",
         [](Fixture&, PullOptions& o) { o.expected_revision = "{\"mtime\": 5}"; },
         "The source changed before copying. Scan again."},
        {"no modification time while a revision is expected",
         [](Fixture& f, PullOptions& o) {
             // A time of zero yields no revision, and a missing revision must count as a mismatch
             // when one is expected.
             f.afc.files[REMOTE].mtime_ns = 0;
             o.expected_revision = "{\"mtime\": 5}";
         },
         "The source changed before copying. Scan again."},
        {"revision changed during the copy",
         [](Fixture& f, PullOptions&) {
             f.afc.on_stat = [&f](const std::string& path, int call) {
                 auto info = f.afc.default_stat(path);
                 // Odd-numbered stats differ by one from even-numbered ones, so the readings
                 // before and after the copy disagree. No revision is expected here, so the two
                 // readings are compared with each other.
                 if (call % 2 == 1) info.numbers["st_mtime"] += 1;
                 return info;
             };
         },
         "The source changed while it was being copied. Scan again."},
        {"size changed during the copy",
         [](Fixture& f, PullOptions&) {
             f.afc.on_stat = [&f](const std::string& path, int call) {
                 auto info = f.afc.default_stat(path);
                 // All ten bytes arrive as announced, so the byte count cannot reveal this change;
                 // only the stat after the copy can.
                 if (call % 2 == 1) info.numbers["st_size"] += 1;
                 return info;
             };
         },
         "The source changed while it was being copied. Scan again."},
        {"short read",
         [](Fixture& f, PullOptions& o) {
             o.chunk = 4;
             f.afc.on_read = [](std::int64_t count, int call) {
                 // The first read gives 4 bytes and the second none. An empty answer ends the
                 // reading, which leaves 4 of 10.
                 return call % 2 == 0 ? phone_bridge::Bytes(static_cast<size_t>(count), 'a') : phone_bridge::Bytes{};
             };
         },
         "Incomplete copy: expected 10 bytes, received 4."},
        {"too many bytes",
         [](Fixture& f, PullOptions&) {
             // One byte more than requested: the request for 10 is answered with 11, and the
             // surplus must be counted rather than cut off.
             f.afc.on_read = [](std::int64_t count, int) { return phone_bridge::Bytes(static_cast<size_t>(count) + 1, 'a'); };
         },
         "Incomplete copy: expected 10 bytes, received 11."},
        {"output appeared meanwhile",
         [](Fixture& f, PullOptions&) {
             // The close comes after the last read and before publishing, so the other file takes
             // the name at the latest moment a hook can reach. The stream creates no folders, so
             // the parents must exist by then.
             f.afc.on_fclose = [&f] { std::ofstream(f.local()) << "someone else's"; };
         },
         "The output appeared during copying: @"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.afc.files[REMOTE] = {"0123456789"};
        // A single attempt, so the message belongs to the arranged failure and no retry runs the
        // hooks again.
        PullOptions options = f.options(1);
        c.arrange(f, options);
        const PullResult result = _pull_file(f.afc, REMOTE, f.local(), options);
        std::string expected = c.expected;
        // The temporary folder differs per case, so its path can only be filled in here.
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, f.local());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message.value_or(""), expected);
        const bool appeared = std::string(c.name) == "output appeared meanwhile";
        // Only the file written by someone else may remain; the partial copy must be gone in every
        // case.
        EXPECT_EQ(entries(f.dir.path()),
                  appeared ? std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG"} : std::vector<std::string>{});
        if (appeared) {
            EXPECT_EQ(ky::testing::read_file(f.local()), "someone else's");
        }
        // Also holds as 0 and 0 when a case is refused before the file is opened.
        EXPECT_EQ(f.afc.opens, f.afc.closes);
    }
}

TEST(PullFile, ThreeAttemptsLogTwoRetriesWithGrowingWaits) {
    Fixture f;
    f.afc.files[REMOTE] = {"0123456789"};
    f.afc.on_read = [](std::int64_t, int) { return phone_bridge::Bytes{}; };
    const PullResult result = _pull_file(f.afc, REMOTE, f.local(), f.options());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.value_or(""), "Incomplete copy: expected 10 bytes, received 0.");
    EXPECT_EQ(f.log, (std::vector<std::string>{
                         "Retrying IMG_0001.JPG (1/3): Incomplete copy: expected 10 bytes, received 0.",
                         "Retrying IMG_0001.JPG (2/3): Incomplete copy: expected 10 bytes, received 0.",
                     }));
    // Three attempts have two gaps, and the second wait is twice the first. The third failure is
    // neither logged as a retry nor waited on; it becomes the result.
    EXPECT_EQ(f.clock->waits(), (std::vector<double>{0.25, 0.5}));
    EXPECT_EQ(f.afc.opens, 3);
    EXPECT_TRUE(entries(f.dir.path()).empty());
}

TEST(PullFile, RetriesBelowTwoMakeOneAttempt) {
    // One, zero and a negative number must all still try once, with no retry line and no wait.
    for (int retries : {1, 0, -3}) {
        SCOPED_TRACE(retries);
        Fixture f;
        f.afc.files[REMOTE] = {"0123456789"};
        f.afc.on_read = [](std::int64_t, int) { return phone_bridge::Bytes{}; };
        EXPECT_FALSE(_pull_file(f.afc, REMOTE, f.local(), f.options(retries)).ok);
        EXPECT_EQ(f.afc.opens, 1);
        EXPECT_TRUE(f.log.empty());
        EXPECT_TRUE(f.clock->waits().empty());
    }
}

TEST(PullFile, DroppedConnectionGivesSessionLostAtOnce) {
    Fixture f;
    f.afc.files[REMOTE] = {"0123456789"};
    PullOptions options = f.options();
    options.chunk = 4;
    f.afc.on_read = [](std::int64_t count, int call) -> phone_bridge::Bytes {
        // Calls count from zero, so the first 4 bytes arrive and the second read fails, which
        // leaves a partly written file to clean up.
        if (call == 1) throw device_link::NativeDeviceError("Reading photo failed (AFC, code 27)", 27, "lost", "Reading photo");
        return phone_bridge::Bytes(static_cast<size_t>(count), 'a');
    };
    try {
        _pull_file(f.afc, REMOTE, f.local(), options);
        FAIL() << "no signal";
    } catch (const SessionLost& e) {
        EXPECT_STREQ(e.what(), "Reading photo failed (AFC, code 27)");
        // The device error stays attached, so a caller can still tell what kind of loss it was.
        EXPECT_TRUE(e.cause());
    }
    EXPECT_TRUE(f.log.empty());
    // Three attempts were allowed, but a retry over a lost connection is pointless, so the file is
    // opened once and no retry is logged.
    EXPECT_EQ(f.afc.opens, 1);
    EXPECT_EQ(f.afc.closes, 1);
    EXPECT_TRUE(entries(f.dir.path()).empty());
}

// The phone handle is closed however the reading ends, and what the copy fails with is the error
// that ended the reading, not a close that fails after it. A read the phone never answers closes
// the device layer's connection, so the close that follows fails as a closed connection: the copy
// still fails as the phone's silence. A close that fails after the whole file was read is the
// failure, as it may be the first sign of a dropped connection.
TEST(PullFile, TheErrorThatEndedTheReadingIsTheFailureNotTheCloseAfterIt) {
    using device_link::NativeDeviceError;
    const std::string timed_out = "Your iPhone stopped responding. The request timed out.";
    const std::string closed = "The connection to your iPhone closed.";
    const std::string refused_read =
        "Reading photo failed. Unlock your iPhone, tap Trust, and check the cable. (Reading photo, code 1)";
    const std::string refused_close =
        "Closing photo failed. Unlock your iPhone, tap Trust, and check the cable. (Closing photo, code 1)";
    const std::string dropped_close = "The connection to your iPhone dropped. (Closing photo, code 30)";
    struct Row {
        const char* name;
        std::optional<NativeDeviceError> read_fails;  // the third read's error; nothing: every read answers
        NativeDeviceError close_fails;
        std::string text;
        std::optional<std::string> lost_as;  // the kind of the SessionLost raised; nothing: a result
    };
    // In each row with two errors their texts differ, so reporting the wrong one fails. In the
    // first row the kinds differ as well: the result must be "timeout" from the read, not "lost"
    // from the close.
    const Row rows[] = {
        {"a read the phone never answers, the connection closed by it",
         NativeDeviceError(timed_out, std::nullopt, "timeout"),
         NativeDeviceError(closed, std::nullopt, "lost"), timed_out, "timeout"},
        {"a read the phone refuses, then its close",
         NativeDeviceError(refused_read, 1, "other", "Reading photo"),
         NativeDeviceError(refused_close, 1, "other", "Closing photo"), refused_read, std::nullopt},
        {"the whole file read, then the close drops", std::nullopt,
         NativeDeviceError(dropped_close, 30, "lost", "Closing photo"), dropped_close, "lost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.afc.files[REMOTE] = {"0123456789"};
        PullOptions options = f.options(1);
        // Ten bytes then need reads of 4, 4 and 2, so call 2 is the last one and a failure there
        // comes with 8 bytes already received.
        options.chunk = 4;
        f.afc.on_read = [&row](std::int64_t count, int call) -> phone_bridge::Bytes {
            if (call == 2 && row.read_fails) throw *row.read_fails;
            return phone_bridge::Bytes(static_cast<size_t>(count), 'a');
        };
        // The close fails in every row, even the one where all reads succeed; there it is the only
        // error and must not be swallowed.
        f.afc.on_fclose = [&row] { throw row.close_fails; };
        try {
            const PullResult result = _pull_file(f.afc, REMOTE, f.local(), options);
            // Returning normally is right only for the row without a kind. The catch below makes
            // the opposite check, so neither path can pass by accident.
            EXPECT_FALSE(row.lost_as) << "no SessionLost";
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message.value_or(""), row.text);
        } catch (const SessionLost& e) {
            EXPECT_TRUE(row.lost_as) << "a SessionLost for a failure of the file alone: " << e.what();
            EXPECT_EQ(e.what(), row.text);
            // For a row without a kind this compares with an empty text, so an unexpected
            // SessionLost fails here as well.
            EXPECT_EQ(device_faults::classify(e), row.lost_as.value_or(""));
        }
        // The failing read is counted too, so all rows reach three.
        EXPECT_EQ(f.afc.read_sizes.size(), 3u);
        EXPECT_EQ(f.afc.closes, 1);
        EXPECT_TRUE(entries(f.dir.path()).empty());
    }
}

TEST(PullFile, StopEndsEveryWayWithTransferCancelled) {
    {
        SCOPED_TRACE("stop set before");
        Fixture f;
        f.afc.files[REMOTE] = {"0123456789"};
        f.stop.set();
        EXPECT_THROW(_pull_file(f.afc, REMOTE, f.local(), f.options()), TransferCancelled);
        // The stop is noticed before the phone is asked anything, even for the file's size.
        EXPECT_EQ(f.afc.stats, 0);
    }
    {
        SCOPED_TRACE("stop between chunks");
        Fixture f;
        f.afc.files[REMOTE] = {"0123456789"};
        PullOptions options = f.options();
        options.chunk = 4;
        f.afc.on_read = [&f](std::int64_t count, int) {
            // Set while the first chunk is being answered: that read still completes, but no
            // second one may follow, and the 4 bytes written must be removed.
            f.stop.set();
            return phone_bridge::Bytes(static_cast<size_t>(count), 'a');
        };
        EXPECT_THROW(_pull_file(f.afc, REMOTE, f.local(), options), TransferCancelled);
        EXPECT_EQ(f.afc.read_sizes.size(), 1u);
        EXPECT_TRUE(entries(f.dir.path()).empty());
    }
    {
        SCOPED_TRACE("stop during the retry wait");
        Fixture f;
        f.afc.files[REMOTE] = {"0123456789"};
        f.afc.on_read = [](std::int64_t, int) { return phone_bridge::Bytes{}; };
        PullOptions options = f.options();
        // The callback runs when the retry is announced, after the first attempt has failed, so
        // the stop must prevent a second open.
        options.log_callback = [&f](const std::string&) { f.stop.set(); };
        EXPECT_THROW(_pull_file(f.afc, REMOTE, f.local(), options), TransferCancelled);
        EXPECT_EQ(f.afc.opens, 1);
        EXPECT_TRUE(entries(f.dir.path()).empty());
    }
}

// With neither size nor revision given, the size the phone reports decides how much to read.
TEST(PullFile, WithoutExpectationsTakesThePhonesSize) {
    Fixture f;
    f.afc.files[REMOTE] = {"abc"};
    EXPECT_TRUE(_pull_file(f.afc, REMOTE, f.local(), f.options()).ok);
    EXPECT_EQ(ky::testing::read_file(f.local()), "abc");
}

TEST(PullFile, ExistingTargetIsNeverReplaced) {
    Fixture f;
    f.afc.files[REMOTE] = {"new"};
    // The stream below does not create folders, so without this line the old file would never be
    // written.
    fs::create_directories(fs::path(f.local()).parent_path());
    std::ofstream(f.local()) << "old";
    const PullResult result = _pull_file(f.afc, REMOTE, f.local(), f.options());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.value_or(""), "The output appeared during copying: " + f.local());
    EXPECT_EQ(ky::testing::read_file(f.local()), "old");
    // One entry means the old file alone: the new bytes were not left behind under a partial name.
    EXPECT_EQ(entries(f.dir.path()).size(), 1u);
}

TEST(SourceRevision, Table) {
    struct Case {
        std::optional<std::int64_t> mtime, birthtime;
        std::optional<std::string> expected;
    };
    // The modification time decides: absent or zero gives no revision, even with a birth time,
    // while a negative one is accepted. A zero birth time is dropped. The result is compared as
    // text, so key order and spacing count.
    const Case cases[] = {
        {1700000000123456789, std::nullopt, "{\"mtime\": 1700000000123456789}"},
        {5, 3, "{\"birthtime\": 3, \"mtime\": 5}"},
        {5, 0, "{\"mtime\": 5}"},
        {0, 3, std::nullopt},
        {std::nullopt, 3, std::nullopt},
        {-7, std::nullopt, "{\"mtime\": -7}"},
    };
    for (const auto& c : cases) {
        phone_bridge::afc_file_info info;
        // The key is set only when the row has a value, which keeps "absent" and "zero" apart as
        // separate inputs.
        if (c.mtime) info.numbers["st_mtime"] = *c.mtime;
        if (c.birthtime) info.numbers["st_birthtime"] = *c.birthtime;
        EXPECT_EQ(_source_revision(info), c.expected);
    }
}

TEST(GroupDigits, Table) {
    EXPECT_EQ(group_digits(0), "0");
    // 999 and 1000 sit on either side of the first separator. The minus sign below is not counted
    // as a digit, so -1234 groups just like 1234.
    EXPECT_EQ(group_digits(999), "999");
    EXPECT_EQ(group_digits(1000), "1,000");
    EXPECT_EQ(group_digits(1234567), "1,234,567");
    EXPECT_EQ(group_digits(-1234), "-1,234");
}

}  // namespace
}  // namespace ky::pull_engine
