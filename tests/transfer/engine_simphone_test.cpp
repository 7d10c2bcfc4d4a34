// The engine's device session, the verified copy and whole runs against the simulated phone,
// through the real device layer (libimobiledevice in device worker processes).

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/error.h"
#include "device/device_faults.h"
#include "device/phone_bridge.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "tests/transfer/engine_test_support.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"
#include "transfer/local_paths.h"
#include "transfer/pull_file.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;
using testing::random_bytes;
using testing::ScaledClock;

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";
constexpr const char* BIG = "/DCIM/100APPLE/IMG_0001.JPG";    // three full chunks of 64 KiB and a 40 KiB one
constexpr const char* SMALL = "/DCIM/100APPLE/IMG_0002.JPG";  // one chunk
constexpr std::int64_t CHUNK = 65536;
// 237,568 bytes. The expected error sentences below spell out this figure, and the 30,000 of the
// small photo, so a change here must be carried into them.
constexpr std::int64_t BIG_SIZE = 3 * CHUNK + 40960;
constexpr std::int64_t SMALL_SIZE = 30000;

// Lists what is not a directory, as paths relative to the root. A missing root gives an empty list
// instead of the exception the iterator would throw, so "nothing was left" also holds when the
// destination was never created. Partial files are listed too, while empty directories do not
// count.
std::vector<std::string> entries(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no defined order, and callers compare the list as a whole.
    std::sort(names.begin(), names.end());
    return names;
}

// One simulated USB phone serving two photos, reached through the real device layer.
class SimPhoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a socket whose other end is gone raises SIGPIPE, which would end the test
        // process; ignored, it becomes an ordinary write error.
        std::signal(SIGPIPE, SIG_IGN);
        const fs::path media = dir / "media";
        fs::create_directories(media / "DCIM/100APPLE");
        big = random_bytes(BIG_SIZE, 1);
        small = random_bytes(SMALL_SIZE, 2);
        // The temporary stream closes at the end of its statement, so each photo is complete on
        // disk before the phone starts.
        std::ofstream(media / "DCIM/100APPLE/IMG_0001.JPG", std::ios::binary) << big;
        std::ofstream(media / "DCIM/100APPLE/IMG_0002.JPG", std::ios::binary) << small;
        // Copies for the cases that change a file: the phone counts file-information requests per
        // path for its whole life.
        for (const char* name : {"IMG_0011.JPG", "IMG_0012.JPG", "IMG_0013.JPG"})
            std::ofstream(media / "DCIM/100APPLE" / name, std::ios::binary) << big;
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media));
        phone = simphone::SimPhone::start(
            {.scenario = scenario, .socket_path = dir / "usbmuxd.sock", .control_path = std::nullopt, .identity = nullptr});
        // Set only after the start, because the address comes from the running phone.
        env = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str());
    }
    void TearDown() override {
        // Makes every case a leak check as well. Closing may still be under way when a test body
        // ends, hence the wait. A test that stalls the phone has to lift the stall first, or the
        // held opening would still be connected here.
        EXPECT_TRUE(phone->wait_until_no_connections(UDID, 5s)) << "a connection was left open";
    }

    // The facade keeps its default, which leads to the real device layer; an emptied one would
    // make the session refuse to start.
    SessionOptions session(std::optional<std::string> device_id = UDID) {
        return {.device_id = std::move(device_id), .connection_type = "USB"};
    }
    // Mirrors the phone's folders under dest, which is also where a whole run with dest_root set
    // to dest puts its files.
    std::string local(const char* name) const { return (dest / "DCIM/100APPLE" / name).string(); }
    // The callback captures the fixture, so the lines of all copies in one test collect in the
    // same log. The retries value counts attempts in total: 1 means that a failed copy is not
    // tried again.
    PullOptions pull(int retries = 1) {
        return {.log_callback = [this](const std::string& line) { log.push_back(line); },
                .retries = retries,
                .chunk = CHUNK,
                .clock = clock};
    }

    // Members are destroyed in reverse order, and that order matters: the environment setting goes
    // first, then the phone, and the directory with its media and socket last. The directory must
    // also come before dest, which is built from it.
    TempDir dir;
    fs::path dest = dir / "dest";
    std::string big, small;
    std::unique_ptr<simphone::SimPhone> phone;
    std::unique_ptr<ScopedEnv> env;
    // At a hundredth of real time a 30 s wait takes 0.3 s, enough for single copies in a session
    // that is already open.
    std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>(0.01);
    // Whole runs open sessions through the real device layer, which takes a good part of a second;
    // at a tenth of real time the 30 s deadline still leaves them 3 s.
    std::shared_ptr<ScaledClock> run_clock = std::make_shared<ScaledClock>(0.1);
    std::vector<std::string> log;
};

TEST_F(SimPhoneTest, SessionOpensTheNamedOrFirstPhone) {
    // Without an id the session finds the phone itself, and must still report the UDID it opened.
    for (const std::optional<std::string>& id : {std::optional<std::string>(UDID), std::optional<std::string>()}) {
        std::optional<std::int64_t> size;
        std::optional<std::string> seen;
        _afc_session(session(id), [&](AfcConnection& afc) {
            size = afc.stat(BIG).size();
            seen = afc._kestrelyn_device_id;
        });
        EXPECT_EQ(size, BIG_SIZE);
        EXPECT_EQ(seen, UDID);
    }
}

TEST_F(SimPhoneTest, CancelDuringAStalledOpenIsQuickAndTheLateConnectionIsClosed) {
    phone->set_fault(UDID, {{"stall", {{"service", "lockdown"}, {"after_requests", 0}}}});
    Event cancel;
    SessionOptions options = session();
    options.cancel_event = &cancel;
    std::chrono::steady_clock::time_point cancelled_at;
    std::jthread canceller([&] {
        ASSERT_TRUE(phone->wait_until_stalled(UDID, 1, 10s));
        // Stored before the event is set, since the main thread reads it as soon as the cancelled
        // session has thrown, which is before the join.
        cancelled_at = std::chrono::steady_clock::now();
        cancel.set();
    });
    EXPECT_THROW(_afc_session(options, [](AfcConnection&) { FAIL() << "opened"; }), TransferCancelled);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled_at).count();
    EXPECT_LT(took, 3.0);  // far below the opening deadline, whatever the machine's load
    canceller.join();
    // The phone answers now; the opening completes after the session has ended and is closed.
    phone->set_fault(UDID, {{"stall", nullptr}});
}

TEST_F(SimPhoneTest, DeadlineGivesTheTimeoutSentence) {
    phone->set_fault(UDID, {{"stall", {{"service", "lockdown"}, {"after_requests", 0}}}});
    SessionOptions options = session();
    options.connection_timeout = 0.3;
    try {
        _afc_session(options, [](AfcConnection&) {});
        FAIL() << "opened";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again.");
    }
    // The opening left behind by the deadline can finish and be closed only once the phone answers
    // again; TearDown waits for that.
    phone->set_fault(UDID, {{"stall", nullptr}});
}

TEST_F(SimPhoneTest, CopyIsByteIdentical) {
    _afc_session(session(), [&](AfcConnection& afc) {
        PullOptions options = pull();
        options.expected_size = BIG_SIZE;
        const PullResult result = _pull_file(afc, BIG, local("IMG_0001.JPG"), options);
        EXPECT_TRUE(result.ok) << result.message.value_or("");
    });
    EXPECT_EQ(ky::testing::read_file(local("IMG_0001.JPG")), big);
    EXPECT_EQ(entries(dest), std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG"});
}

TEST_F(SimPhoneTest, ChangedSourceFailsWithItsTextAndLeavesNothing) {
    struct Case {
        const char* name;
        std::string remote;
        nlohmann::json change;  // the file change, or null
        std::int64_t expected_size;
        std::string text;
    };
    const std::string size_changed = "/DCIM/100APPLE/IMG_0011.JPG";
    const std::string revision_changed = "/DCIM/100APPLE/IMG_0012.JPG";
    const std::string shrunk = "/DCIM/100APPLE/IMG_0013.JPG";
    // The first case leaves the file alone and expects 5 bytes too many, 237,573. In the other two
    // the first file information still matches, and the change comes after it: a modification time
    // one second later, or 1,000 bytes less, so that 236,568 arrive. For the shorter file the byte
    // count decides the message, not the changed revision.
    const Case cases[] = {
        {"size changed since the scan", size_changed, nullptr, BIG_SIZE + 5,
         "The source changed since the scan (237,573 to 237,568 bytes). Scan again."},
        {"revision changed during the copy", revision_changed,
         {{"path", revision_changed}, {"after_stats", 1}, {"mtime_shift_ns", 1000000000}}, BIG_SIZE,
         "The source changed while it was being copied. Scan again."},
        {"short read", shrunk, {{"path", shrunk}, {"after_stats", 1}, {"grow_bytes", -1000}, {"reads", true}}, BIG_SIZE,
         "Incomplete copy: expected 237,568 bytes, received 236,568."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json change = c.change;
        if (!change.is_null()) change.erase("reads");
        // A null value clears the fault, so the first case runs without any change; the others
        // send a list with one change.
        phone->set_fault(UDID, {{"change_file", change.is_null() ? nlohmann::json(nullptr) : nlohmann::json::array({change})}});
        _afc_session(session(), [&](AfcConnection& afc) {
            PullOptions options = pull();
            options.expected_size = c.expected_size;
            const PullResult result = _pull_file(afc, c.remote, local("IMG_0001.JPG"), options);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message.value_or(""), c.text);
        });
        EXPECT_TRUE(entries(dest).empty()) << c.name;
    }
}

TEST_F(SimPhoneTest, OutputThatAppearedMeanwhileIsNeverReplaced) {
    // Reads are held until the other file is in place.
    phone->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});
    // The first two AFC requests are answered, so the copy is under way with nothing at its target
    // when the file appears. The conflict can therefore show only when the finished copy is to be
    // put in place.
    std::jthread intruder([&] {
        ASSERT_TRUE(phone->wait_until_stalled(UDID, 1, 10s));
        fs::create_directories(dest / "DCIM/100APPLE");
        // The stream is closed by the end of this statement, so the other file has its content
        // before the phone is let go.
        std::ofstream(local("IMG_0002.JPG")) << "someone else's";
        phone->set_fault(UDID, {{"stall", nullptr}});
    });
    _afc_session(session(), [&](AfcConnection& afc) {
        const PullResult result = _pull_file(afc, SMALL, local("IMG_0002.JPG"), pull());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message.value_or(""), "The output appeared during copying: " + local("IMG_0002.JPG"));
    });
    EXPECT_EQ(ky::testing::read_file(local("IMG_0002.JPG")), "someone else's");
    // Only the other file remains; the refused copy leaves no partial file beside it.
    EXPECT_EQ(entries(dest), std::vector<std::string>{"DCIM/100APPLE/IMG_0002.JPG"});
}

TEST_F(SimPhoneTest, ThreeAttemptsLogOneOfThreeAndTwoOfThree) {
    _afc_session(session(), [&](AfcConnection& afc) {
        PullOptions options = pull(3);
        // One byte more than the phone reports, so each attempt fails in the same way.
        options.expected_size = SMALL_SIZE + 1;
        EXPECT_FALSE(_pull_file(afc, SMALL, local("IMG_0002.JPG"), options).ok);
    });
    const std::string text = "The source changed since the scan (30,001 to 30,000 bytes). Scan again.";
    // A line is logged only when another attempt follows. The third failure is returned as the
    // result, so no line says 3/3.
    EXPECT_EQ(log, (std::vector<std::string>{"Retrying IMG_0002.JPG (1/3): " + text,
                                             "Retrying IMG_0002.JPG (2/3): " + text}));
    EXPECT_TRUE(entries(dest).empty());
}

// A connection that drops between requests, or inside the data of the middle or the last chunk
// (where libimobiledevice still reports a whole read), never yields a published copy.
TEST_F(SimPhoneTest, DroppedConnectionGivesSessionLostAndPublishesNothing) {
    struct Case {
        const char* name;
        nlohmann::json drop;
        const char* remote;
    };
    // Reply bytes before the data of read k (from 1): file information and open take well under
    // 4 KiB; each full read is a 40-byte header and 64 KiB. Halfway into the data of the read.
    auto inside_read = [](int k, std::int64_t data) { return 2048 + (k - 1) * (40 + CHUNK) + 40 + data / 2; };
    const Case cases[] = {
        {"between requests", {{"after_requests", 3}}, BIG},
        {"inside the middle chunk", {{"after_bytes", inside_read(2, CHUNK)}}, BIG},
        {"inside the last chunk", {{"after_bytes", inside_read(4, 40960)}}, BIG},
        {"inside the only chunk", {{"in_read_data", true}}, SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json drop = c.drop;
        drop["service"] = "afc";
        drop["times"] = 1;
        phone->set_fault(UDID, {{"drop", drop}});
        const std::string target = (dest / "out" / file_name_of(c.remote)).string();
        // Three attempts are allowed, yet a lost connection is not retried on the same session: it
        // leaves _pull_file and the session as SessionLost. The empty log below confirms that no
        // retry was announced.
        EXPECT_THROW(_afc_session(session(), [&](AfcConnection& afc) { _pull_file(afc, c.remote, target, pull(3)); }),
                     SessionLost);
        EXPECT_TRUE(entries(dest).empty()) << c.name;
        EXPECT_TRUE(log.empty());
        phone->set_fault(UDID, {{"drop", nullptr}});
    }
}

TEST_F(SimPhoneTest, RunRequeuesAFileWhoseConnectionDroppedAndFinishes) {
    ky::testing::Recorder recorder;
    TransferOptions options{.items = {{BIG, BIG_SIZE}, {SMALL, SMALL_SIZE}},
                            .dest_root = dest.string(),
                            .num_workers = 1,
                            .device_id = UDID,
                            .clock = run_clock};
    recorder.attach(options);
    // BIG needs four reads besides its file information and open, so it cannot be complete when
    // the connection drops after four requests. With times at 1 the next connection holds, and the
    // file is copied on that one.
    phone->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 4}, {"times", 1}}}});
    TransferController controller(std::move(options));
    const transfer_summary summary = controller.run();
    EXPECT_EQ(summary.copied, 2);
    EXPECT_EQ(summary.failed, 0);
    // Compared inside EXPECT_TRUE, a mismatch does not print both photos into the test output, as
    // EXPECT_EQ would.
    EXPECT_TRUE(ky::testing::read_file(local("IMG_0001.JPG")) == big);
    EXPECT_EQ(ky::testing::read_file(local("IMG_0002.JPG")), small);
    EXPECT_EQ(recorder.count("The connection to your iPhone dropped. Reconnecting…"), 1u);
}

TEST_F(SimPhoneTest, RunGivesUpWhenTheUsbPhoneIsUnpluggedForGood) {
    ky::testing::Recorder recorder;
    // The small photo comes first and there is a single worker, so one file is saved before the
    // phone is stalled and unplugged during the second.
    TransferOptions options{.items = {{SMALL, SMALL_SIZE}, {BIG, BIG_SIZE}},
                            .dest_root = dest.string(),
                            .num_workers = 1,
                            .device_id = UDID,
                            .clock = run_clock};
    recorder.attach(options);
    // Once the first file is saved, the phone's replies are held; it is unplugged while a request of
    // the second file is in flight.
    options.success_callback = [this](const saved_file_result&) {
        phone->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
    };
    std::jthread unplugger([&] {
        ASSERT_TRUE(phone->wait_until_stalled(UDID, 1, 20s));
        phone->unplug(UDID);
    });
    TransferController controller(std::move(options));
    const transfer_summary summary = controller.run();
    unplugger.join();
    EXPECT_EQ(summary.copied, 1);
    // The run ended on the lost connection: the file it did not finish is left out, not failed.
    EXPECT_EQ(summary.failed, 0);
    ASSERT_EQ(summary.errors.size(), 1u);
    // The sentence about the connection is the only error of the run, and the summary gives the
    // same text in both places.
    EXPECT_EQ(summary.connection_lost, summary.errors[0]);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the error begins with this text.
    EXPECT_EQ(summary.errors[0].rfind("Couldn't keep a connection to your iPhone. " +
                                          device_faults::failure(device_faults::NO_DEVICE) + " Details: ",
                                      0),
              0u)
        << summary.errors[0];
    EXPECT_NE(summary.errors[0].find(" Details: "), std::string::npos);
    // The waits double from 0.5 to 1.0 to 2.0, and there is no fourth before the run gives up.
    // They are the values asked of the clock, not the scaled real time.
    EXPECT_EQ(run_clock->waits(0.3), (std::vector<double>{0.5, 1.0, 2.0}));
    EXPECT_TRUE(ky::testing::read_file(local("IMG_0002.JPG")) == small);
    EXPECT_FALSE(fs::exists(local("IMG_0001.JPG")));
}

}  // namespace
}  // namespace ky::pull_engine
