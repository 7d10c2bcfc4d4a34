// Per-file processing and the worker loop in whole runs against the simulated phone, through the
// real device layer, with a real checkpoint journal and receipt in a temporary folder.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "device/device_faults.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/support/heic_fixture.h"
#include "transfer/csv_manifest.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using ky::testing::files_below;
using ky::testing::Recorder;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;
using ky::testing::make_heic;
using testing::random_bytes;
using testing::ScaledClock;

constexpr const char* UDID = "00008030-00AA11BB22CC33DD";
constexpr const char* JPG = "/DCIM/100APPLE/IMG_0001.JPG";
// Shares its file name with JPG but lies in another folder, so the two collide as soon as the
// folders are flattened.
constexpr const char* TWIN = "/DCIM/101APPLE/IMG_0001.JPG";
constexpr const char* HEIC = "/DCIM/100APPLE/IMG_0002.HEIC";
// Drops are counted by looking for this text among the recorded messages, so it has to change
// together with the engine's wording.
const std::string DROPPED = "The connection to your iPhone dropped. Reconnecting…";

// There is no SetUp: a test calls start() itself, and first, because the sizes it lists come from
// the contents made there. Members are destroyed in reverse order, so the unplugging thread ends
// before the phone it uses, and the temporary folder goes last.
class WorkerSimPhone : public ::testing::Test {
protected:
    void start(std::vector<simphone::Transport> connections = {simphone::Transport::usb}) {
        // Drops and unplugs close sockets that may still be written to. By default the resulting
        // SIGPIPE would end the whole test process instead of letting the write return an error.
        std::signal(SIGPIPE, SIG_IGN);
        const fs::path media = dir / "media";
        fs::create_directories(media / "DCIM/100APPLE");
        fs::create_directories(media / "DCIM/101APPLE");
        // The receipt checks spell this size out as 150000, so change them together. The twin is
        // made with another seed and length, which lets a test tell the two files apart by
        // content.
        jpg = random_bytes(150000, 7);
        twin = random_bytes(120000, 8);
        heic = make_heic(dir.path());
        // The leading slash is cut off because joining a path with an absolute one drops the left
        // side: media / "/DCIM/x" would be "/DCIM/x", outside the temporary folder. The unnamed
        // stream closes at the end of the statement, so the bytes are written before the phone
        // starts.
        std::ofstream(media / std::string(JPG).substr(1), std::ios::binary) << jpg;
        std::ofstream(media / std::string(TWIN).substr(1), std::ios::binary) << twin;
        std::ofstream(media / std::string(HEIC).substr(1), std::ios::binary) << heic;
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media));
        scenario.phones.back().connections = std::move(connections);
        phone = simphone::SimPhone::start(
            {.scenario = scenario, .socket_path = dir / "usbmuxd.sock", .control_path = std::nullopt, .identity = nullptr});
        // The socket address is known once the phone has started, and must be in the environment
        // before a controller connects, or the device layer would look for a phone elsewhere.
        env = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str());
        fs::create_directories(dest);
    }
    // Also runs after a failed assertion. The thread is joined first because it may still be
    // calling the phone; then a connection that a run left open for 5 s fails the test. The phone
    // is null if start() did not get that far.
    void TearDown() override {
        if (unplugger.joinable()) unplugger.join();
        if (phone) {
            EXPECT_TRUE(phone->wait_until_no_connections(UDID, std::chrono::seconds(5)));
        }
    }

    // The phone goes away while the first file is in flight, and stays away. Its held request is
    // never answered: the unplug closes the connection that waits for the reply, and only then is
    // the stall cleared (for a phone plugged back later). Cleared first, the reply would go out and
    // the first file could be finished before the phone went, however briefly.
    void unplug_during_first_file() {
        // Set before the run begins, so the first connection already meets it. Two requests pass,
        // and the one held is the copy's request to open the file.
        phone->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});
        // Runs beside the copy, which blocks the test's own thread. If no request stalls within 20
        // s the phone stays plugged in and `gone` stays false, which check_unplugged_for_good
        // reports as a failure.
        unplugger = std::jthread([this] {
            if (phone->wait_until_stalled(UDID, 1, std::chrono::seconds(20))) {
                phone->unplug(UDID);
                phone->set_fault(UDID, {{"stall", nullptr}});
                gone = true;
            }
        });
    }

    // `transport` is how the simulated phone is attached and `type` is what the engine is told;
    // they must agree, as the number of reconnects expected depends on it. `waits` lists the
    // pauses in the clock's seconds, in order.
    void check_unplugged_for_good(simphone::Transport transport, const char* type, const std::vector<double>& waits) {
        start({transport});
        unplug_during_first_file();
        const transfer_summary summary =
            run({{JPG, size_of(jpg)}, {TWIN, size_of(twin)}}, {.num_workers = 1, .connection_type = type});
        // The run can end while the thread is still clearing the stall; joining first makes the
        // value of `gone` final.
        unplugger.join();
        EXPECT_TRUE(gone.load());
        EXPECT_EQ(summary.copied, 0);
        // The run ended on the lost connection: what it did not finish is left out, not failed.
        EXPECT_EQ(summary.failed, 0);
        // Stops here on a mismatch, since the next checks index the first error.
        ASSERT_EQ(summary.errors.size(), 1u);
        EXPECT_EQ(summary.connection_lost, summary.errors[0]);
        // rfind from position 0 matches at the start or not at all, so this compares the beginning
        // and leaves the details after it open.
        EXPECT_EQ(summary.errors[0].rfind("Couldn't keep a connection to your iPhone. " +
                                              device_faults::failure(device_faults::NO_DEVICE) + " Details: ",
                                          0),
                  0u)
            << summary.errors[0];
        EXPECT_EQ(clock->waits(0.3), waits);
        // A partly written file left behind would fail this too. The receipt also lies in dest, so
        // the check counts on files_below leaving it out.
        EXPECT_TRUE(files_below(dest).empty());
    }

    // One run with a receipt of its own; `adjust` may change the options after the defaults.
    transfer_summary run(std::vector<transfer_item> items, TransferOptions options) {
        // Items, destination, device and clock are set here whatever the caller passed in
        // `options`.
        options.items = std::move(items);
        options.dest_root = dest.string();
        options.device_id = UDID;
        options.clock = clock;
        // Put aside because attaching the recorder may set this callback; restored afterwards, a
        // test's own one wins over the recorder's.
        auto success = options.success_callback;
        recorder.attach(options);
        if (success) options.success_callback = success;
        // Numbered, so a second run writes receipt_2.csv beside receipt_1.csv. `receipt` then
        // points to the newer file: read an earlier receipt before starting the next run.
        receipt = std::make_unique<copy_records::CsvManifest>(dest / ("receipt_" + std::to_string(++runs) + ".csv"));
        options.manifest_writer = [this](const std::string& remote, const std::string& local, std::int64_t size,
                                         bool ok, int worker, const std::optional<std::string>& error) {
            // The view refers to the caller's string and is used within this one call, so nothing
            // is copied.
            std::optional<std::string_view> text;
            if (error) text = *error;
            (*receipt)(remote, local, size, ok, worker, text);
        };
        TransferController controller(std::move(options));
        const transfer_summary summary = controller.run();
        // Closed before returning, so that tests read a finished file; the object stays for its
        // path.
        receipt->close();
        return summary;
    }

    // Opens the checkpoint afresh from disk, after run() has destroyed its controller, so it shows
    // what a later run would find. An empty result means that no outputs were validated for this
    // size and variant.
    std::vector<std::string> recorded(const std::string& remote, std::int64_t size, const std::string& variant) {
        copy_records::TransferJournal journal(dest, UDID);
        journal.open();
        const auto outputs = journal.validated_outputs(remote, size, variant, journal.recorded_revision(remote, size, variant));
        journal.close();
        std::vector<std::string> relative;
        if (outputs) {
            for (const auto& path : *outputs) relative.push_back(fs::relative(path, dest).string());
        }
        return relative;
    }

    std::int64_t size_of(const std::string& data) const { return static_cast<std::int64_t>(data.size()); }

    TempDir dir;
    fs::path dest = dir / "dest";
    std::string jpg, twin, heic;
    std::unique_ptr<simphone::SimPhone> phone;
    std::unique_ptr<ScopedEnv> env;
    // A tenth of real time: opening a session through the real device layer still fits its deadline.
    std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>(0.1);
    Recorder recorder;
    std::unique_ptr<copy_records::CsvManifest> receipt;
    int runs = 0;
    std::atomic<bool> gone{false};
    std::jthread unplugger;  // joined before the phone goes
};

TEST_F(WorkerSimPhone, FreshCopiesThenReuseAndASavedOriginalThatOnlyNeedsItsJpeg) {
    start();
    const std::vector<transfer_item> items = {{JPG, size_of(jpg)}, {HEIC, size_of(heic)}};
    const transfer_summary first = run(items, {.num_workers = 2});
    EXPECT_EQ(first.copied, 2);
    EXPECT_EQ(ky::testing::read_file(dest / "DCIM/100APPLE/IMG_0001.JPG"), jpg);
    EXPECT_EQ(ky::testing::read_file(dest / "DCIM/100APPLE/IMG_0002.HEIC"), heic);
    EXPECT_EQ(recorded(JPG, size_of(jpg), "layout=0;jpeg=0;keep=1"), std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG"});
    const std::string receipt1 = ky::testing::read_file(receipt->path());
    EXPECT_NE(receipt1.find(std::string(JPG) + "," + (dest / "DCIM/100APPLE/IMG_0001.JPG").string() + ",150000,complete,"),
              std::string::npos)
        << receipt1;
    // A second copy would have the same bytes, so the content could not reveal it; the write time
    // can.
    const auto heic_written = fs::last_write_time(dest / "DCIM/100APPLE/IMG_0002.HEIC");

    // Same choice again: both reused. With conversion: the HEIC copy is taken up, only its JPEG made.
    const transfer_summary again = run(items, {.num_workers = 2});
    EXPECT_EQ(again.skipped, 2);
    EXPECT_EQ(again.copied, 0);
    const transfer_summary converted =
        run(items, {.num_workers = 2, .convert_heic = true, .delete_heic_after_convert = true});
    // Making the missing JPEG does not count as a copy: the photo itself was already there, so
    // both files are skipped.
    EXPECT_EQ(converted.copied, 0);
    EXPECT_EQ(converted.skipped, 2);
    EXPECT_EQ(fs::last_write_time(dest / "DCIM/100APPLE/IMG_0002.HEIC"), heic_written);
    EXPECT_EQ(files_below(dest), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.HEIC",
                                                            "DCIM/100APPLE/IMG_0002.jpg"}));
    // The HEIC stays although the options ask for its deletion, because an earlier run saved it.
    // The record under keep=0 therefore names both files, unlike that of a fresh copy.
    EXPECT_EQ(recorded(HEIC, size_of(heic), "layout=0;jpeg=1;keep=0"),
              (std::vector<std::string>{"DCIM/100APPLE/IMG_0002.HEIC", "DCIM/100APPLE/IMG_0002.jpg"}));
    const std::string receipt3 = ky::testing::read_file(receipt->path());
    EXPECT_NE(receipt3.find(std::string(HEIC) + "," + (dest / "DCIM/100APPLE/IMG_0002.HEIC").string() + ","),
              std::string::npos)
        << receipt3;
    // The recorder gathers messages over all three runs: none from the first, which copies the
    // file, and one from each of the two after it.
    EXPECT_EQ(recorder.count("Verified existing copy: IMG_0002.HEIC"), 2u);
}

// Here the same run copies the HEIC and converts it, so the HEIC is removed, and both checkpoint
// and receipt must name the JPEG that remains.
TEST_F(WorkerSimPhone, ConvertedAndDeletedHeicRecordsOnlyTheJpeg) {
    start();
    const transfer_summary summary =
        run({{HEIC, size_of(heic)}}, {.convert_heic = true, .delete_heic_after_convert = true});
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(files_below(dest), std::vector<std::string>{"DCIM/100APPLE/IMG_0002.jpg"});
    EXPECT_EQ(recorded(HEIC, size_of(heic), "layout=0;jpeg=1;keep=0"), std::vector<std::string>{"DCIM/100APPLE/IMG_0002.jpg"});
    const std::string text = ky::testing::read_file(receipt->path());
    EXPECT_NE(text.find((dest / "DCIM/100APPLE/IMG_0002.jpg").string()), std::string::npos) << text;
    EXPECT_EQ(text.find((dest / "DCIM/100APPLE/IMG_0002.HEIC").string()), std::string::npos) << text;
}

TEST_F(WorkerSimPhone, FileWhoseConnectionDropsThreeTimesIsRequeuedTwiceThenFailed) {
    start();
    // Every connection drops when the copy asks to open the file, three connections in all.
    phone->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 2}, {"times", 3}}}});
    const transfer_summary summary = run({{JPG, size_of(jpg)}}, {.num_workers = 1});
    EXPECT_EQ(summary.copied, 0);
    EXPECT_EQ(summary.failed, 1);
    // A file that fails is counted and reported by itself; it is not an error of the run.
    EXPECT_TRUE(summary.errors.empty());
    // The third drop fails the only file: nothing is left to reconnect for, and no reconnect is
    // told or waited for.
    EXPECT_EQ(recorder.count(DROPPED), 2u);
    ASSERT_EQ(recorder.failed.size(), 1u);
    EXPECT_EQ(recorder.failed[0].first, JPG);
    // The phone is still there and each reconnect succeeds, so the second wait is 0.5 again
    // instead of growing to 1 as it does for an unplugged phone.
    EXPECT_EQ(clock->waits(0.3), (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(files_below(dest).empty());
    EXPECT_NE(ky::testing::read_file(receipt->path()).find(",150000,failed,1,"), std::string::npos);
}

TEST_F(WorkerSimPhone, UsbPhoneUnpluggedForGoodGivesUpAfterThreeReconnects) {
    check_unplugged_for_good(simphone::Transport::usb, "USB", {0.5, 1, 2});
}

// The wait doubles from 0.5 up to 4 and stays there: 0.5 + 1 + 2 + 7 × 4 = 31.5 s on the clock,
// about 3 s of real time at a tenth.
TEST_F(WorkerSimPhone, WifiPhoneUnpluggedForGoodGivesUpAfterTenReconnects) {
    check_unplugged_for_good(simphone::Transport::network, "Network", {0.5, 1, 2, 4, 4, 4, 4, 4, 4, 4});
}

// Builds its options without run(), which would attach the recorder after the test's worker
// callback and puts back just the success callback. No receipt is written here.
TEST_F(WorkerSimPhone, PhonePluggedBackInTimeGoesOn) {
    start();
    TransferOptions options{.num_workers = 1};
    unplug_during_first_file();
    // The worker reports each reconnect before its wait; after the second, the phone comes back.
    auto reconnects = std::make_shared<std::atomic<int>>(0);
    simphone::SimPhone* sim = phone.get();
    std::vector<transfer_item> items = {{JPG, size_of(jpg)}, {TWIN, size_of(twin)}};
    options.items = items;
    options.dest_root = dest.string();
    options.device_id = UDID;
    options.clock = clock;
    recorder.attach(options);
    // Set after attaching the recorder, so that this callback stays. The counter is last in the
    // condition, so other reports do not raise it, and comparing with 2 plugs the phone in once.
    options.worker_callback = [sim, reconnects](int, const worker_status& info) {
        if (info.status == "reconnecting" && info.last_file.empty() && ++*reconnects == 2) sim->plug(UDID);
    };
    TransferController controller(std::move(options));
    const transfer_summary summary = controller.run();
    // Includes the file that was in flight when the phone went: it is taken up again and arrives
    // whole.
    EXPECT_EQ(summary.copied, 2);
    EXPECT_TRUE(summary.errors.empty());
    EXPECT_EQ(ky::testing::read_file(dest / "DCIM/100APPLE/IMG_0001.JPG"), jpg);
    EXPECT_EQ(ky::testing::read_file(dest / "DCIM/101APPLE/IMG_0001.JPG"), twin);
}

TEST_F(WorkerSimPhone, TwoWorkersInFlatLayoutGetDistinctNamesAndOverwriteNothing) {
    start();
    // Occupies the plain name before the run, so both copies have to move on to numbered ones.
    std::ofstream(dest / "IMG_0001.JPG") << "already here";
    const transfer_summary summary =
        run({{JPG, size_of(jpg)}, {TWIN, size_of(twin)}}, {.num_workers = 2, .flatten = true});
    EXPECT_EQ(summary.copied, 2);
    EXPECT_EQ(ky::testing::read_file(dest / "IMG_0001.JPG"), "already here");
    const std::string a = ky::testing::read_file(dest / "IMG_0001 (1).JPG");
    const std::string b = ky::testing::read_file(dest / "IMG_0001 (2).JPG");
    // Either worker may claim a name first, so both pairings are right; what counts is that each
    // file arrives once and whole.
    EXPECT_TRUE((a == jpg && b == twin) || (a == twin && b == jpg));
}

}  // namespace
}  // namespace ky::pull_engine
