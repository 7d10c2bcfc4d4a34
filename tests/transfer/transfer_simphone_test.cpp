// Whole transfers through the real device layer (worker processes, libimobiledevice) against the
// simulated phone: runs that copy, reuse and repair, and a phone unplugged in the middle of a run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>

#include "app/data_paths.h"
#include "tests/simphone/simphone.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "transfer/engine_constants.h"
#include "transfer/on_pc_after_run.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using ky::testing::FastClock;
using ky::testing::Recorder;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
constexpr const char* COMPLETE = "Transfer complete. All selected files are saved and verified.";
constexpr const char* ISSUES = "Transfer finished with issues. Review the failed files and retry.";
constexpr const char* STOPPED = "Transfer stopped. Start again to resume verified copies.";
const std::string DROPPED = "The connection to your iPhone dropped. Reconnecting…";

std::string write_media(const std::filesystem::path& path, std::size_t size, unsigned seed) {
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// One identity for the whole test program: making keys is the slow part of starting a phone.
std::shared_ptr<const simphone::Identity> shared_identity() {
    static const std::shared_ptr<const simphone::Identity> identity = simphone::Identity::generate();
    return identity;
}

class TransferSimPhone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        // One socket path for every test: the device layer's long-lived listing worker keeps the
        // address it was started with, as the program does.
        suite_dir_ = std::make_unique<TempDir>();
    }
    static void TearDownTestSuite() { suite_dir_.reset(); }

    void SetUp() override {
        const auto media = dir_ / "media";
        for (int i = 0; i < 8; ++i) {
            const std::string remote = "/DCIM/10" + std::to_string(i % 2) + "APPLE/IMG_00" + std::to_string(10 + i) + ".JPG";
            const std::size_t size = 40000 + 1500000 * static_cast<std::size_t>(i % 3);
            contents_[remote] = write_media(media / remote.substr(1), size, static_cast<unsigned>(i + 1));
            items_.emplace_back(remote, static_cast<std::int64_t>(size));
        }
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media));
        const auto socket = *suite_dir_ / "usbmuxd.sock";
        std::filesystem::remove(socket);
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = socket,
                                            .control_path = std::nullopt,
                                            .identity = shared_identity()});
        env_ = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
    }

    TransferOptions options(Recorder& recorder, std::vector<transfer_item> items,
                            const char* folder = "dest") {
        TransferOptions o;
        o.items = std::move(items);
        o.dest_root = (dir_ / folder).string();
        // The phone is found and identified by the run itself, as the classic window leaves it.
        o.clock = clock_;
        recorder.attach(o);
        return o;
    }
    std::filesystem::path local(const std::string& remote) const {
        return dir_ / "dest" / std::filesystem::path(remote).relative_path();
    }
    // The phone's file of a phone path: deleting or rewriting it changes the phone at once.
    std::filesystem::path on_phone(const std::string& remote) const {
        return dir_ / "media" / std::filesystem::path(remote).relative_path();
    }
    // `count` more small photos on the phone, in a folder of their own.
    std::vector<transfer_item> photos(int count) {
        std::vector<transfer_item> made;
        for (int i = 0; i < count; ++i) {
            const std::string remote = "/DCIM/102APPLE/IMG_" + std::to_string(2000 + i) + ".JPG";
            const std::size_t size = 30000 + 100 * static_cast<std::size_t>(i);
            contents_[remote] = write_media(on_phone(remote), size, static_cast<unsigned>(100 + i));
            made.emplace_back(remote, static_cast<std::int64_t>(size));
        }
        return made;
    }
    // A run of `items` that must copy them all, as an earlier Copy did.
    void copy_before(std::vector<transfer_item> items, const char* folder = "dest") {
        Recorder recorder;
        const std::size_t count = items.size();
        TransferController earlier(options(recorder, std::move(items), folder));
        ASSERT_EQ(earlier.run().copied, static_cast<std::int64_t>(count))
            << ::testing::PrintToString(recorder.log());
    }
    void expect_identical(const std::string& remote) const {
        EXPECT_TRUE(ky::testing::read_file(local(remote)) == contents_.at(remote)) << remote;
    }

    static inline std::unique_ptr<TempDir> suite_dir_;
    TempDir dir_;
    std::map<std::string, std::string> contents_;
    std::vector<transfer_item> items_;
    std::unique_ptr<simphone::SimPhone> phone_;
    std::unique_ptr<ScopedEnv> env_;
    ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    // Waits and deadlines at a fifth of real time: the worker processes still get seconds to open.
    std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>(0.2);
};

TEST_F(TransferSimPhone, CopiesVerifiedThenReusesThenCopiesADamagedOutputAgain) {
    {
        Recorder recorder;
        TransferController controller(options(recorder, items_));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, 8) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(summary.failed, 0);
        EXPECT_EQ(recorder.log().back(), COMPLETE);
        EXPECT_EQ(controller.device_id, UDID);
        for (const auto& [remote, size] : items_) expect_identical(remote);
    }
    {
        Recorder recorder;
        TransferController controller(options(recorder, items_));
        const auto summary = controller.run();
        EXPECT_EQ(summary.skipped, 8) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(summary.copied, 0);
        EXPECT_EQ(recorder.count("Recovery check: 8 verified files can be reused."), 1u);
        EXPECT_EQ(recorder.log().back(), COMPLETE);
    }
    const std::string damaged = items_[4].first;
    {
        std::fstream out(local(damaged), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(100);
        out.put('\x5a');
    }
    {
        Recorder recorder;
        TransferController controller(options(recorder, items_));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, 1) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(summary.skipped, 7);
        EXPECT_EQ(recorder.count("Recovery check: 7 verified files can be reused."), 1u);
        ASSERT_EQ(recorder.saved.size(), 8u);
        for (const auto& saved : recorder.saved) {
            if (saved.remote_path == damaged) {
                EXPECT_TRUE(ky::testing::read_file(saved.local_path) == contents_.at(damaged));
            }
        }
    }
}

TEST_F(TransferSimPhone, UnpluggedMidRunKeepsEveryCompletedFileAndTheNextRunCopiesOnlyWhatIsMissing) {
    // Slow enough that the run is caught in the middle.
    phone_->set_fault(UDID, {{"delay_ms", {{"afc", 15}}}});
    Recorder recorder;
    auto o = options(recorder, items_);
    o.num_workers = 2;
    std::atomic<int> saved{0};
    auto record_saved = o.success_callback;
    o.success_callback = [&](const saved_file_result& result) {
        record_saved(result);
        if (++saved == 3) phone_->unplug(UDID);
    };
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_FALSE(summary.stopped);
    EXPECT_GE(summary.copied, 3);
    EXPECT_LT(summary.copied, 8);
    // The phone went for good: the files the run did not get to are neither copied nor failed.
    ASSERT_TRUE(summary.connection_lost.has_value()) << ::testing::PrintToString(summary.errors);
    EXPECT_LE(summary.copied + summary.failed, 8);
    EXPECT_EQ(recorder.log().back(), STOPPED);
    // Every completed file is whole; nothing partial is left under any name.
    for (const auto& result : recorder.saved) {
        EXPECT_TRUE(ky::testing::read_file(result.local_path) == contents_.at(result.remote_path)) << result.local_path;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "dest")) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".partial") || name.starts_with(".ky-write-check-")) << entry.path();
    }

    phone_->set_fault(UDID, {{"delay_ms", nullptr}});
    phone_->plug(UDID);
    Recorder again_log;
    TransferController again(options(again_log, items_));
    const auto again_summary = again.run();
    EXPECT_EQ(again_summary.skipped, summary.copied) << ::testing::PrintToString(again_log.log());
    EXPECT_EQ(again_summary.copied, 8 - summary.copied);
    EXPECT_EQ(again_log.log().back(), COMPLETE);
    for (const auto& [remote, size] : items_) expect_identical(remote);
}

// People tidy the phone while the program is open. A photo deleted there after the scan concerns
// that photo alone: one saved before is kept and counted as saved (its copy never removed), a new
// one fails with its own reason, and every other photo is copied. Copy again, without a new scan,
// does the same.
TEST_F(TransferSimPhone, PhotosDeletedOnThePhoneAfterTheScanConcernOnlyThemselves) {
    const std::vector<transfer_item> items = photos(24);
    copy_before({items.begin(), items.begin() + 6});
    const transfer_item saved = items[2], fresh = items[10];
    std::filesystem::remove(on_phone(saved.first));
    std::filesystem::remove(on_phone(fresh.first));
    for (const std::int64_t copied : {17, 0}) {
        SCOPED_TRACE(copied ? "Copy" : "Copy again");
        Recorder recorder;
        TransferController controller(options(recorder, items));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, copied) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(summary.skipped, 23 - copied);
        EXPECT_EQ(summary.failed, 1);
        EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
        EXPECT_FALSE(summary.connection_lost.has_value());
        EXPECT_EQ(recorder.failed,
                  (std::vector<std::pair<std::string, std::string>>{{fresh.first, GONE_FROM_PHONE}}));
        EXPECT_EQ(controller.failed_items(), std::vector<transfer_item>{fresh});
        const auto kept =
            std::find_if(recorder.saved.begin(), recorder.saved.end(),
                         [&](const saved_file_result& r) { return r.remote_path == saved.first; });
        ASSERT_NE(kept, recorder.saved.end());
        EXPECT_TRUE(kept->reused);
        EXPECT_EQ(kept->local_path, local(saved.first).string());
        expect_identical(saved.first);
        for (const auto& row : recorder.rows) EXPECT_EQ(row.ok, row.remote != fresh.first) << row.remote;
        EXPECT_EQ(recorder.log().back(), ISSUES);
    }
}

// A new photo deleted on the phone while it waits in the queue, while it is being read, or with its
// whole folder fails alone with its own reason.
TEST_F(TransferSimPhone, ANewPhotoDeletedWhileQueuedWhileReadOrWithItsFolderFailsAlone) {
    enum class When { queued, read, with_folder };
    const std::vector<transfer_item> items = photos(3);
    // Each row copies a photo of its own beside the deleted one; the last row's folder is that of
    // the photos of the first two rows.
    const struct Row {
        const char* name;
        When when;
        transfer_item deleted, other;
    } rows[] = {
        {"while queued", When::queued, items[0], items_[2]},
        {"while being read", When::read, items[1], items_[4]},
        {"with its whole folder", When::with_folder, items_[0], items[2]},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string remote = row.deleted.first;
        const transfer_item& other = row.other;
        auto remove = [&] {
            if (row.when == When::with_folder)
                std::filesystem::remove_all(on_phone(remote).parent_path());
            else
                std::filesystem::remove(on_phone(remote));
        };
        // One worker: the deleted photo is its first; the phone's replies from its fourth request on,
        // the first read, wait until the photo is gone.
        if (row.when == When::read)
            phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 3}}}});
        std::jthread deleter([&] {
            if (row.when != When::read) return;
            ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(20)));
            remove();
            phone_->set_fault(UDID, {{"stall", nullptr}});
        });
        Recorder recorder;
        auto o = options(recorder, {row.deleted, other});
        o.num_workers = 1;
        o.log_callback = [&, record = o.log_callback](const std::string& line) {
            record(line);
            if (row.when != When::read && line.starts_with("Transferring ")) remove();
        };
        TransferController controller(std::move(o));
        const auto summary = controller.run();
        deleter.join();
        EXPECT_EQ(summary.copied, 1) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(summary.failed, 1);
        EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
        EXPECT_EQ(recorder.failed,
                  (std::vector<std::pair<std::string, std::string>>{{remote, GONE_FROM_PHONE}}));
        expect_identical(other.first);
        EXPECT_FALSE(std::filesystem::exists(local(remote)));
    }
}

// A saved photo that the phone replaced after the scan by another of another size, and a new one
// that grows while it is copied, fail with their reasons and are named as changed on the phone: the
// recorded copy of the first is of the phone's earlier photo.
TEST_F(TransferSimPhone, PhotosChangedOnThePhoneSinceTheScanFailAndAreNamedAsChanged) {
    const std::vector<transfer_item> items = photos(20);
    copy_before({items.begin(), items.begin() + 8});
    const std::string replaced = items[3].first, grown = items[12].first;
    write_media(on_phone(replaced), static_cast<std::size_t>(items[3].second) + 5000, 999);
    phone_->set_fault(UDID,
                      {{"change_file",
                        nlohmann::json::array({{{"path", grown}, {"after_stats", 2}, {"grow_bytes", 24}}})}});
    Recorder recorder;
    auto o = options(recorder, items);
    o.num_workers = 1;
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_EQ(summary.copied, 11) << ::testing::PrintToString(recorder.log());
    EXPECT_EQ(summary.skipped, 7);
    EXPECT_EQ(summary.failed, 2);
    EXPECT_EQ(summary.changed_on_phone, (std::vector<std::string>{replaced, grown}));
    ASSERT_EQ(recorder.failed.size(), 2u);
    EXPECT_EQ(recorder.failed[0],
              std::make_pair(replaced, std::string("The source size changed since the scan. Scan again.")));
    EXPECT_EQ(recorder.failed[1].first, grown);
    EXPECT_TRUE(recorder.failed[1].second.starts_with("The source changed ")) << recorder.failed[1].second;
    expect_identical(replaced);  // the copy of the earlier photo stays as it was
}

// The engine's own word on a failed photo of which no intact copy is on the PC, and what the
// windows take from it: a copy damaged at its size whose photo is then deleted on the phone, the
// copy of an earlier version of a photo deleted while its new version is read, and a damaged copy
// whose new copy never comes as the run is refused for space. Each is named without an intact
// copy and is not on the PC by the windows' answer; the intact photo beside it is.
TEST_F(TransferSimPhone, AFailedPhotoWithoutAnIntactCopyIsNamedSoAndIsNotOnThePc) {
    enum class Way { deleted, new_version_deleted_while_read, no_room };
    const std::vector<transfer_item> photos_made = photos(3);
    const struct Row {
        const char* name;
        Way way;
        transfer_item photo;
        const char* dest;
    } rows[] = {
        {"a copy damaged at its size, the photo deleted on the phone", Way::deleted, photos_made[0],
         "dest-a"},
        {"a copy of an earlier version, the photo deleted while read", Way::new_version_deleted_while_read,
         photos_made[1], "dest-b"},
        {"a copy damaged at its size, the run refused for space", Way::no_room, photos_made[2], "dest-c"},
    };
    const transfer_item other = items_[0];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string remote = row.photo.first;
        ASSERT_NO_FATAL_FAILURE(copy_before({row.photo, other}, row.dest));
        if (row.way == Way::new_version_deleted_while_read) {
            // The phone's file as another version (a new date) before the run looks at it.
            const auto when = std::filesystem::last_write_time(on_phone(remote));
            std::filesystem::last_write_time(on_phone(remote), when + std::chrono::minutes(5));
        } else {
            std::fstream out(dir_ / row.dest / std::filesystem::path(remote).relative_path(),
                             std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(100);
            out.put(static_cast<char>(~contents_.at(remote)[100]));
        }
        if (row.way == Way::deleted) std::filesystem::remove(on_phone(remote));
        // One worker, the photo its first: its first read is held until the photo is gone.
        if (row.way == Way::new_version_deleted_while_read)
            phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 3}}}});
        std::jthread deleter([&] {
            if (row.way != Way::new_version_deleted_while_read) return;
            ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(20)));
            std::filesystem::remove(on_phone(remote));
            phone_->set_fault(UDID, {{"stall", nullptr}});
        });
        Recorder recorder;
        auto o = options(recorder, {row.photo, other}, row.dest);
        o.num_workers = 1;
        if (row.way == Way::no_room)
            o.free_bytes = [](const std::filesystem::path&) { return std::uintmax_t{0}; };
        TransferController controller(std::move(o));
        const auto summary = controller.run();
        deleter.join();

        EXPECT_EQ(summary.no_intact_copy, std::vector<std::string>{remote})
            << ::testing::PrintToString(recorder.log());
        EXPECT_TRUE(summary.changed_on_phone.empty());
        ASSERT_FALSE(recorder.failed.empty());
        EXPECT_EQ(recorder.failed[0].first, remote);
        if (row.way == Way::no_room) {
            EXPECT_TRUE(recorder.failed[0].second.starts_with("The destination needs"))
                << recorder.failed[0].second;
        } else {
            EXPECT_EQ(recorder.failed,
                      (std::vector<std::pair<std::string, std::string>>{{remote, GONE_FROM_PHONE}}));
            ASSERT_EQ(recorder.rows.size(), 2u);
            for (const auto& receipt_row : recorder.rows)
                EXPECT_EQ(receipt_row.ok, receipt_row.remote != remote) << receipt_row.remote;
        }
        // The windows' answer for the items the run did not save: the photo is not on the PC; the
        // intact photo beside it, failed with the run's refusal, is.
        const std::optional<std::filesystem::path> state = data_paths::existing_state_dir(dir_ / row.dest);
        ASSERT_TRUE(state);
        const std::set<std::string> on_pc =
            on_pc_after_run(*state, UDID, controller.failed_items(), &summary, 1000);
        EXPECT_EQ(on_pc,
                  row.way == Way::no_room ? std::set<std::string>{other.first} : std::set<std::string>{});
    }
}

// A HEIC photo saved earlier as its JPEG alone (converted, its HEIC copy removed), deleted on the
// phone before the run or once the run has checked it, copied again with conversion off: that JPEG,
// of the same version, is an intact copy and is kept as any is: verified, with its receipt row,
// and never named without a copy.
TEST_F(TransferSimPhone, AHeicSavedAsItsJpegAloneIsKeptWhenDeletedOnThePhone) {
    const struct Row {
        const char* name;
        const char* photo;
        bool once_checked;  // deleted once the run's check of earlier copies is over, not before the run
        const char* dest;
    } rows[] = {
        {"deleted before the run", "IMG_3000.HEIC", false, "dest-a"},
        {"deleted once the run has checked it", "IMG_3001.HEIC", true, "dest-b"},
    };
    const transfer_item other = items_[1];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string remote = std::string("/DCIM/102APPLE/") + row.photo;
        std::filesystem::create_directories(on_phone(remote).parent_path());
        ky::testing::make_heic(on_phone(remote).parent_path(), {.name = row.photo});
        const transfer_item heic{remote,
                                 static_cast<std::int64_t>(std::filesystem::file_size(on_phone(remote)))};
        const std::filesystem::path jpeg =
            dir_ / row.dest / std::filesystem::path(remote).relative_path().replace_extension(".jpg");
        {
            Recorder recorder;
            auto o = options(recorder, {heic}, row.dest);
            o.convert_heic = true;
            o.delete_heic_after_convert = true;
            TransferController earlier(std::move(o));
            ASSERT_EQ(earlier.run().copied, 1) << ::testing::PrintToString(recorder.log());
            ASSERT_TRUE(std::filesystem::exists(jpeg));
            ASSERT_FALSE(std::filesystem::exists(jpeg.parent_path() / row.photo));
        }
        if (!row.once_checked) std::filesystem::remove(on_phone(remote));
        Recorder recorder;
        auto o = options(recorder, {heic, other}, row.dest);
        o.num_workers = 1;
        o.log_callback = [&, record = o.log_callback](const std::string& line) {
            record(line);
            if (row.once_checked && line.starts_with("Transferring "))
                std::filesystem::remove(on_phone(remote));
        };
        TransferController controller(std::move(o));
        const auto summary = controller.run();

        EXPECT_EQ(summary.failed, 0) << ::testing::PrintToString(recorder.log());
        EXPECT_EQ(summary.skipped, 1);
        EXPECT_EQ(summary.copied, 1);
        EXPECT_TRUE(summary.no_intact_copy.empty()) << ::testing::PrintToString(summary.no_intact_copy);
        const auto kept = std::find_if(recorder.saved.begin(), recorder.saved.end(),
                                       [&](const saved_file_result& r) { return r.remote_path == remote; });
        ASSERT_NE(kept, recorder.saved.end());
        EXPECT_TRUE(kept->reused);
        EXPECT_EQ(kept->local_path, jpeg.string());
        ASSERT_EQ(recorder.rows.size(), 2u);
        for (const auto& receipt_row : recorder.rows) EXPECT_TRUE(receipt_row.ok) << receipt_row.remote;
        EXPECT_EQ(recorder.count(std::string("Verified existing copy: ") + row.photo), 1u);
        EXPECT_EQ(recorder.log().back(), COMPLETE);
    }
}

// A returning person's run spends its first moments re-checking the earlier copies, one request per
// copy. A connection that drops there is opened again and the check goes on: every chosen photo is
// copied or kept, and nothing says the phone went away.
TEST_F(TransferSimPhone, ADroppedConnectionDuringTheRecoveryCheckIsRiddenOut) {
    const std::vector<transfer_item> items = photos(23);
    copy_before({items.begin(), items.begin() + 5});
    phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 2}, {"times", 1}}}});
    Recorder recorder;
    TransferController controller(options(recorder, items));
    const auto summary = controller.run();
    EXPECT_EQ(summary.copied, 18) << ::testing::PrintToString(recorder.log());
    EXPECT_EQ(summary.skipped, 5);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
    EXPECT_FALSE(summary.connection_lost.has_value());
    const auto log = recorder.log();
    const auto dropped = std::find(log.begin(), log.end(), DROPPED);
    EXPECT_LT(dropped, std::find(log.begin(), log.end(), "Recovery check: 5 verified files can be reused."))
        << "the drop came during the recovery check";
    EXPECT_EQ(log.back(), COMPLETE);
    for (const auto& [remote, size] : items) expect_identical(remote);
}

// The phone really unplugged while the run re-checks the earlier copies: the run ends as the phone's
// loss, with nothing failed, and closes as a stopped run does.
TEST_F(TransferSimPhone, UnpluggedDuringTheRecoveryCheckEndsAsTheLostPhoneWithNothingFailed) {
    const std::vector<transfer_item> items = photos(8);
    copy_before({items.begin(), items.begin() + 4});
    // The third file-information request of the check is held until the phone has gone.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});
    std::jthread unplugger([&] {
        ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(20)));
        phone_->unplug(UDID);
        phone_->set_fault(UDID, {{"stall", nullptr}});
    });
    Recorder recorder;
    TransferController controller(options(recorder, items));
    const auto summary = controller.run();
    unplugger.join();
    ASSERT_EQ(summary.errors.size(), 1u) << ::testing::PrintToString(recorder.log());
    EXPECT_EQ(summary.connection_lost, summary.errors[0]);
    EXPECT_EQ(summary.copied + summary.skipped + summary.failed, 0);
    EXPECT_TRUE(recorder.failed.empty());
    EXPECT_EQ(recorder.log().back(), STOPPED);
}

// The phone's connection drops in the middle of a copy. Still plugged in, with usbmuxd accepting and
// never answering (neither its device list nor the lookup of the phone when a connection reopens),
// the run ends with the phone's own reason, and nothing says the phone has gone or that none is
// found. Unplugged, the device list answers without it and the run is its loss, with nothing
// failed.
TEST_F(TransferSimPhone, ADeviceListThatNeverAnswersLeavesTheRunsEndToThePhonesOwnReason) {
    for (const bool unplugged : {true, false}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "plugged in, usbmuxd silent");
        // The copy's connection is held once it has made a few requests, so the change comes mid-copy.
        phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 6}}}});
        std::jthread change([&] {
            ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(20)));
            if (unplugged) {
                phone_->unplug(UDID);
                phone_->set_fault(UDID, {{"stall", nullptr}});
            } else {
                phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 0}}},
                                         {"stall", {{"service", "mux"}, {"after_requests", 0}}}});
            }
        });
        Recorder recorder;
        auto o = options(recorder, items_, unplugged ? "unplugged" : "plugged");
        o.num_workers = 1;
        // Waits at half of real time: the engine's deadline for opening a connection (15 s then)
        // still outlasts libusbmuxd's own 10 s of waiting for usbmuxd, as it does at full speed.
        o.clock = std::make_shared<FastClock>(0.5);
        TransferController controller(std::move(o));
        const auto summary = controller.run();
        change.join();
        phone_->set_faults(UDID, {});
        if (unplugged) phone_->plug(UDID);

        ASSERT_EQ(summary.errors.size(), 1u) << ::testing::PrintToString(recorder.log());
        std::printf("the run's problem: %s\n", summary.errors[0].c_str());
        EXPECT_TRUE(summary.errors[0].starts_with("Couldn't keep a connection to your iPhone. "))
            << summary.errors[0];
        EXPECT_EQ(summary.connection_lost.has_value(), unplugged) << summary.errors[0];
        EXPECT_LT(summary.copied, 8);
        if (unplugged) {
            EXPECT_EQ(summary.failed, 0);
            EXPECT_EQ(recorder.log().back(), STOPPED);
        } else {
            EXPECT_EQ(summary.errors[0].find("No iPhone found"), std::string::npos) << summary.errors[0];
            EXPECT_EQ(summary.copied + summary.failed, 8);
            EXPECT_EQ(recorder.log().back(), ISSUES);
        }
    }
}

// Runs a command through the shell and returns its exit status and everything it printed.
std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, output};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(TransferSimPhone, KydevTransferPrintsTheRunsLinesAndItsSummary) {
    const std::string dest = (dir_ / "dest").string();
    auto [status, output] = run_command(std::string(KYDEV_PROGRAM) + " --workers 2 transfer --all '" + dest + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("8 files to transfer"), std::string::npos) << output;
    EXPECT_NE(output.find("Transferring 8 files with 2 workers."), std::string::npos) << output;
    EXPECT_NE(output.find(COMPLETE), std::string::npos) << output;
    EXPECT_NE(output.find("summary: copied=8 skipped=0 failed=0 total=8 stopped=false"), std::string::npos) << output;
    for (const auto& [remote, size] : items_) expect_identical(remote);

    std::tie(status, output) = run_command(std::string(KYDEV_PROGRAM) + " transfer '" + dest + "' " + items_[0].first +
                                           " " + items_[1].first);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Recovery check: 2 verified files can be reused."), std::string::npos) << output;
    EXPECT_NE(output.find("summary: copied=0 skipped=2 failed=0 total=2 stopped=false"), std::string::npos) << output;

    std::tie(status, output) = run_command(std::string(KYDEV_PROGRAM) + " transfer --all '" + dest + "' /DCIM/x");
    EXPECT_EQ(status, 2) << output;
}

}  // namespace
}  // namespace ky::pull_engine
