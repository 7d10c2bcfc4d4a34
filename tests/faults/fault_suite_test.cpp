// The fault suite: whole transfers through the real device layer (worker processes,
// libimobiledevice) against the simulated phone, each under one fault. After every fault the
// destination must be sound (every file under a final name byte-identical to the phone's, the
// user's own file untouched, the checkpoint naming only verified copies), and the same transfer
// run again must complete the set without replacing any copy that was already there.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "tests/faults/destination_checks.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "transfer/transfer_controller.h"

extern char** environ;

namespace ky::faults {
namespace {

namespace fs = std::filesystem;
using pull_engine::transfer_item;
using pull_engine::TransferController;
using pull_engine::TransferOptions;
using pull_engine::transfer_summary;
using ky::testing::FastClock;
using ky::testing::Recorder;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;
using nlohmann::json;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIB = 1024 * 1024;

// Sizes around the 1 MiB read size: one chunk, several, exactly one, empty.
const std::vector<std::pair<std::string, std::int64_t>> MEDIA = {
    {"/DCIM/100APPLE/IMG_0001.JPG", 300 * KIB},        {"/DCIM/100APPLE/IMG_0002.HEIC", 2 * MIB + 512 * KIB},
    {"/DCIM/100APPLE/IMG_0003.MOV", 3 * MIB + 123},    {"/DCIM/100APPLE/IMG_0004.PNG", 0},
    {"/DCIM/100APPLE/IMG_0005.JPG", MIB},              {"/DCIM/101APPLE/IMG_0006.JPG", 700 * KIB},
    {"/DCIM/101APPLE/IMG_0007.HEIC", MIB + 600 * KIB}, {"/DCIM/101APPLE/IMG_0008.MOV", 2 * MIB + 1},
    {"/DCIM/101APPLE/IMG_0009.JPG", 50 * KIB},         {"/DCIM/101APPLE/IMG_0010.JPG", 400 * KIB},
};

// The user's own picture, already in the destination under the name the first phone file wants.
const std::string OWN_NAME = "DCIM/100APPLE/IMG_0001.JPG";
const std::string OWN_BYTES = "the user's own picture, not from this phone\n";

class FaultSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        identity_ = simphone::Identity::generate();
    }
    static void TearDownTestSuite() { identity_.reset(); }

    void SetUp() override {
        std::mt19937_64 random(7);
        for (const auto& [remote, size] : MEDIA) {
            std::string bytes(static_cast<std::size_t>(size), '\0');
            for (char& byte : bytes) byte = static_cast<char>(random());
            const fs::path file = dir_ / "media" / remote.substr(1);
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            phone_files_[remote] = std::move(bytes);
            items_.emplace_back(remote, size);
        }
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, dir_ / "media"));
        phone_ = simphone::SimPhone::start(
            {.scenario = std::move(scenario), .socket_path = dir_ / "usbmuxd.sock", .control_path = std::nullopt, .identity = identity_});
        mux_env_ = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
        fs::create_directories(dest() / "DCIM/100APPLE");
        put_own_file();
    }

    void TearDown() override {
        if (phone_) phone_->stop();
    }

    fs::path dest() const { return dir_ / "dest"; }
    void put_own_file() const { std::ofstream(dest() / OWN_NAME, std::ios::binary) << OWN_BYTES; }
    std::map<std::string, std::string> own_files() const { return {{OWN_NAME, OWN_BYTES}}; }

    TransferOptions options(Recorder& recorder, int workers, std::vector<transfer_item> items = {}) const {
        TransferOptions o;
        o.items = items.empty() ? items_ : std::move(items);
        o.dest_root = dest().string();
        o.num_workers = workers;
        o.device_id = UDID;
        o.clock = clock_;
        recorder.attach(o);
        return o;
    }

    transfer_summary run(int workers, std::vector<transfer_item> items = {}) {
        Recorder recorder;
        TransferController controller(options(recorder, workers, std::move(items)));
        return controller.run();
    }

    void heal() { phone_->set_faults(UDID, simphone::Faults{}); }

    // The checks after a faulty run, then the same transfer again: it must complete the set and
    // leave every copy of the faulty run in place.
    void expect_sound_then_completed_by_a_second_run(const transfer_summary& faulty, Copies copies = Copies::exactly_one) {
        SCOPED_TRACE("faulty run: copied " + std::to_string(faulty.copied) + ", failed " + std::to_string(faulty.failed));
        const auto before = expect_sound_destination(dest(), phone_files_, own_files());
        heal();
        Recorder recorder;
        TransferController again(options(recorder, 3));
        const auto summary = again.run();
        EXPECT_EQ(summary.failed, 0) << ::testing::PrintToString(recorder.log());
        EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
        EXPECT_EQ(summary.copied + summary.skipped, static_cast<std::int64_t>(items_.size()));
        const auto after = expect_sound_destination(dest(), phone_files_, own_files());
        expect_complete(dest(), phone_files_, copies);
        expect_not_replaced(before, after);
    }

    inline static std::shared_ptr<const simphone::Identity> identity_;
    TempDir dir_;
    PhoneFiles phone_files_;
    std::vector<transfer_item> items_;
    std::unique_ptr<simphone::SimPhone> phone_;
    std::unique_ptr<ScopedEnv> mux_env_;
    ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    // The engine's waits at a fifth of real time; worker processes still get real seconds to open.
    std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>(0.2);
};

TEST_F(FaultSuite, ConnectionDroppedMidFileOnOneWorker) {
    // The first AFC connection to have sent 1.5 MB is cut, in the middle of a file's data.
    phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_bytes", 1500000}, {"times", 1}}}});
    const auto summary = run(3);
    EXPECT_EQ(phone_->faults(UDID).drop, std::nullopt) << "the fault never struck";
    expect_sound_then_completed_by_a_second_run(summary);
}

TEST_F(FaultSuite, ConnectionDroppedMidFileOnEveryWorker) {
    // Every worker's connection is held at its fifth request (inside its first file), then all
    // three are cut at their next request together.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 4}}}});
    std::optional<transfer_summary> summary;
    std::jthread transfer([&] { summary = run(3); });
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 3, std::chrono::seconds(30))) << "three workers never got going";
    phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 4}, {"times", 3}}}, {"stall", nullptr}});
    transfer.join();
    ASSERT_TRUE(summary);
    EXPECT_EQ(phone_->faults(UDID).drop, std::nullopt) << "not every connection was cut";
    expect_sound_then_completed_by_a_second_run(*summary);
}

TEST_F(FaultSuite, PhoneUnpluggedMidRunThenPluggedBack) {
    phone_->set_fault(UDID, {{"delay_ms", {{"afc", 3}}}});
    Recorder recorder;
    auto o = options(recorder, 3);
    std::atomic<int> saved{0};
    auto record = o.success_callback;
    o.success_callback = [&](const pull_engine::saved_file_result& result) {
        record(result);
        if (++saved == 2) phone_->unplug(UDID);
    };
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_TRUE(summary.connection_lost || summary.failed > 0) << "the unplug came after the last file";
    phone_->plug(UDID);
    expect_sound_then_completed_by_a_second_run(summary);
}

// A small RAM file system mounted over the destination, for as long as the object lives.
class SmallVolume {
public:
    SmallVolume(const fs::path& where, const std::string& size) : where_(where) {
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
            refusal_ = std::strerror(errno);
        }
    }
    ~SmallVolume() {
        if (refusal_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
    }
    const std::string& refusal() const { return refusal_; }

private:
    fs::path where_;
    std::string refusal_;
};

TEST_F(FaultSuite, DestinationFull) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    SmallVolume volume(dest(), "16m");
    if (!volume.refusal().empty()) {
        GTEST_SKIP() << "cannot mount a 16 MiB tmpfs over the destination (" << volume.refusal()
                     << "); a full destination is tested only where the test may mount, as root";
    }
    fs::create_directories(dest() / "DCIM/100APPLE");
    put_own_file();
    // Once the preparation has checked the free space, another program fills the volume up to its
    // last 3 MiB: room for a few of the files, not for all.
    std::string filler;
    Recorder recorder;
    auto o = options(recorder, 3);
    auto record = o.log_callback;
    o.log_callback = [&](const std::string& line) {
        record(line);
        if (!line.starts_with("Transferring ")) return;
        struct statvfs volume_state {};
        ASSERT_EQ(::statvfs(dest().c_str(), &volume_state), 0);
        const auto free_bytes = static_cast<std::int64_t>(volume_state.f_bavail * volume_state.f_frsize);
        filler.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, free_bytes - 3 * MIB)), 'f');
        std::ofstream(dest() / "filler.bin", std::ios::binary).write(filler.data(), static_cast<std::streamsize>(filler.size()));
    };
    TransferController controller(std::move(o));
    const auto summary = controller.run();
    EXPECT_TRUE(summary.failed > 0 || !summary.errors.empty())
        << "the full volume went unnoticed; filler " << filler.size() << " bytes, " << ::testing::PrintToString(recorder.log());
    auto own = own_files();
    own["filler.bin"] = filler;
    expect_sound_destination(dest(), phone_files_, own);
    fs::remove(dest() / "filler.bin");
    // A copy published just before its checkpoint row failed to be written stays, unrecorded; the
    // second run copies that file again under a free name.
    expect_sound_then_completed_by_a_second_run(summary, Copies::at_least_one);
}

// The phone file changes: the copy must fail and never be recorded; once the file is back as it
// was scanned, the second run copies it.
struct ChangeCase {
    const char* name;
    std::string path;  // one file per case: the phone counts file-info requests per path
    json change;
};

TEST_F(FaultSuite, FileThatChangesBetweenScanAndCopyFailsAndIsNeverRecorded) {
    const ChangeCase cases[] = {
        {"size changed after the scan", "/DCIM/100APPLE/IMG_0003.MOV", {{"after_stats", 0}, {"grow_bytes", 24}}},
        // File information is asked before processing, before copying and after copying.
        {"shrunk while being copied", "/DCIM/101APPLE/IMG_0008.MOV",
         {{"after_stats", 2}, {"grow_bytes", -1000}, {"mtime_shift_ns", 1000000000}}},
        {"same size, modified while being copied", "/DCIM/101APPLE/IMG_0007.HEIC",
         {{"after_stats", 2}, {"grow_bytes", 0}, {"mtime_shift_ns", 1000000000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        fs::create_directories(dest() / "DCIM/100APPLE");
        put_own_file();
        json change = c.change;
        change["path"] = c.path;
        phone_->set_fault(UDID, {{"change_file", json::array({change})}});
        Recorder recorder;
        TransferController controller(options(recorder, 3));
        const auto summary = controller.run();
        EXPECT_EQ(summary.failed, 1);
        ASSERT_EQ(recorder.failed.size(), 1u);
        EXPECT_EQ(recorder.failed[0].first, c.path);
        EXPECT_FALSE(fs::exists(dest() / c.path.substr(1)));
        expect_sound_then_completed_by_a_second_run(summary);
    }
}

// A copy that reads back different from what was recorded (one byte flipped on the disk, the
// size unchanged) is never reused as verified: the next run leaves it alone, copies the file
// again beside it, and the checkpoint names only the new copy.
TEST_F(FaultSuite, CopyThatReadsBackCorruptedIsNeverReusedAndIsCopiedAgain) {
    const auto first = run(3);
    ASSERT_EQ(first.failed, 0);
    const std::string damaged = "DCIM/101APPLE/IMG_0007.HEIC";
    std::string bytes = read_file(dest() / damaged);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    std::ofstream(dest() / damaged, std::ios::binary | std::ios::trunc) << bytes;

    Recorder recorder;
    TransferController again(options(recorder, 3));
    const auto summary = again.run();
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.skipped, static_cast<std::int64_t>(items_.size()) - 1);
    EXPECT_EQ(recorder.count("Recovery check: 9 verified files can be reused."), 1u)
        << ::testing::PrintToString(recorder.log());
    // The damaged file counts as the user's from now on: untouched, and never named by the checkpoint.
    auto own = own_files();
    own[damaged] = bytes;
    expect_sound_destination(dest(), phone_files_, own);
    EXPECT_EQ(read_file(dest() / "DCIM/101APPLE/IMG_0007 (1).HEIC"), phone_files_.at("/" + damaged));
}

TEST_F(FaultSuite, DropInsideTheDataPacketOfALastChunkIsNeverPublished) {
    // libimobiledevice 1.3.0 reports such a read as complete, with the tail of the buffer unfilled;
    // only the next request fails.
    {
        SCOPED_TRACE("once, in the third and last chunk of a 2.5 MiB file");
        phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_bytes", 2 * MIB + 256 * KIB}, {"times", 1}}}});
        const auto summary = run(1, {{"/DCIM/100APPLE/IMG_0002.HEIC", 2 * MIB + 512 * KIB}});
        EXPECT_EQ(phone_->faults(UDID).drop, std::nullopt) << "the fault never struck";
        EXPECT_EQ(summary.copied, 1);
        expect_sound_then_completed_by_a_second_run(summary);
    }
    fs::remove_all(dest());
    fs::create_directories(dest() / "DCIM/100APPLE");
    put_own_file();
    {
        SCOPED_TRACE("on every connection, in the only chunk of a 300 KiB file");
        phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_bytes", 150 * KIB}}}});
        Recorder recorder;
        TransferController controller(options(recorder, 1, {{"/DCIM/100APPLE/IMG_0001.JPG", 300 * KIB},
                                                            {"/DCIM/101APPLE/IMG_0009.JPG", 50 * KIB}}));
        const auto summary = controller.run();
        EXPECT_EQ(summary.copied, 1);
        EXPECT_EQ(summary.failed, 1);
        for (const auto& row : recorder.rows) {
            EXPECT_FALSE(row.ok && row.remote == "/DCIM/100APPLE/IMG_0001.JPG") << "published " << row.local;
        }
        for (const auto& saved : recorder.saved) EXPECT_NE(saved.remote_path, "/DCIM/100APPLE/IMG_0001.JPG");
        expect_sound_then_completed_by_a_second_run(summary);
    }
}

// The transfer in a child process that the test can kill.
class TransferChild {
public:
    TransferChild(const fs::path& dest, const fs::path& list) {
        std::vector<std::string> args{FAULT_TRANSFER_CHILD, dest.string(), list.string(), UDID, "3", "0.2"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid_, FAULT_TRANSFER_CHILD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    ~TransferChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

TEST_F(FaultSuite, KilledAtTenRandomMomentsThenRunAgain) {
    const fs::path list = dir_ / "items.txt";
    {
        std::ofstream out(list);
        for (const auto& [remote, size] : items_) out << remote << '\t' << size << '\n';
    }
    // How long one whole run takes here; the kills fall anywhere inside such a run.
    fs::remove_all(dest());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TransferChild(dest(), list).wait(), 0);
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expect_complete(dest(), phone_files_);

    const char* seed_text = std::getenv("KY_FAULT_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::stoul(seed_text)) : 20261214u;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0.0, whole);
    for (int round = 0; round < 10; ++round) {
        const double kill_after = moment(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": killed after " + std::to_string(kill_after) + " s of a " +
                     std::to_string(whole) + " s run (KY_FAULT_SEED=" + std::to_string(seed) + ")");
        fs::remove_all(dest());
        fs::create_directories(dest() / "DCIM/100APPLE");
        put_own_file();
        {
            TransferChild child(dest(), list);
            std::this_thread::sleep_for(std::chrono::duration<double>(kill_after));
            child.kill();
            child.wait();
        }
        const auto before = expect_sound_destination(dest(), phone_files_, own_files(), {.temporary_files_allowed = true});
        // Leftovers of a kill at the moments that are hardest to hit: during the write check, and
        // while a copy was still being written.
        std::ofstream(dest() / ".ky-write-check-0123456789abcdef") << "Kestrelyn write check";
        std::ofstream(dest() / "DCIM/100APPLE/.ky-0123456789ab.partial") << "half a copy";
        ASSERT_EQ(TransferChild(dest(), list).wait(), 0);
        // The run after the kill removed the temporary files the kill left in its folders.
        const auto after = expect_sound_destination(dest(), phone_files_, own_files());
        // A kill between publishing a copy and recording it leaves a copy the checkpoint does not
        // know; the next run copies that file again under a free name, so a second copy is fine.
        expect_complete(dest(), phone_files_, Copies::at_least_one);
        expect_not_replaced(before, after);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace ky::faults
