// The device layer end to end: worker processes running the installed libimobiledevice against
// the simulated phone, through the native back end that phone_bridge serves.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "core/thread.h"
#include "device/adapters.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "device/phone_bridge.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"

namespace ky::device_link {
namespace {

using namespace std::chrono_literals;
using simphone::SimPhone;
using simphone::Transport;

const std::string UDID = "00008030-001A2B3C4D5E6F70";

// Generated on the first call and kept for the life of the process, so the phones of all tests
// share one identity instead of each generating its own.
std::shared_ptr<const simphone::Identity> shared_identity() {
    static const auto identity = simphone::Identity::generate();
    return identity;
}

struct Failure {
    std::string text;
    std::string kind;
};

// Runs f and turns what it throws into a text and a kind. A normal return gives an empty kind, so
// a test that expected a failure stops with "no failure" in its output. Exceptions not derived
// from std::exception pass through.
template <typename F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return {e.what(), device_faults::classify(e)};
    }
    return {"no failure", ""};
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The sequence of mt19937 is fixed by the standard, so a seed gives the same bytes on every
    // run. Each draw has 32 bits, of which the cast keeps the low eight.
    std::mt19937 random(seed);
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Gives every test its own media directory, simulated phone and back end. Tests set faults on
// phone_ and watch how the back end's calls end; a fault set in one test cannot reach the next,
// because the phone is started anew.
class DeviceOnSimPhone : public ::testing::Test {
protected:
    // With the default action, writing to a connection whose other end is gone would end the whole
    // test process; ignored, the write fails with EPIPE instead.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // the in-process phone writes TLS

    void SetUp() override {
        media_ = dir_.path() / "media";
        // 5 MiB and 17 bytes, 5,242,897 in all: more than one 4 MiB request of read_all and no
        // multiple of it, so reading the file takes several requests and ends on a partial one.
        big_ = write("DCIM/100APPLE/IMG_0001.HEIC", random_bytes(5 * 1024 * 1024 + 17, 1));
        write("DCIM/100APPLE/IMG_0002.JPG", random_bytes(1000, 2));
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media_, {{"DeviceName", "Test iPhone"}},
                                                       {{"com.apple.disk_usage", {{"TotalDiskCapacity", 800}}}}));
        // One phone on two transports shows up as two entries in the device list, with the same
        // serial.
        scenario.phones.back().connections = {Transport::usb, Transport::network};
        phone_ = SimPhone::start({.scenario = std::move(scenario),
                                  .socket_path = dir_.path() / "usbmuxd.sock",
                                  .control_path = std::nullopt,
                                  .identity = shared_identity()});
        // Leads the library to the simulated socket instead of the system's usbmuxd. It needs the
        // running phone's address and must be set before a test lists or connects.
        env_ = std::make_unique<testing::ScopedEnv>("USBMUXD_SOCKET_ADDRESS",
                                                    phone_->usbmuxd_socket_address().c_str());
    }

    std::string write(const std::string& relative, std::string bytes) {
        const auto path = media_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the phone can serve it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    // Goes to backend_ directly, so tests using it need no ScopedBackend.
    std::shared_ptr<phone_bridge::LockdownConnection> connect(const std::string& transport = "USB") {
        return backend_->create_using_usbmux(
            {.serial = UDID, .identifier = UDID, .connection_type = transport, .pair_timeout = 15});
    }

    static std::string read_all(phone_bridge::AfcConnection& afc, const std::string& path) {
        const auto handle = afc.fopen(path, "r");
        std::string content;
        // Only an empty chunk means the end of the file. A chunk shorter than requested does not
        // stop the loop.
        for (auto chunk = afc.fread(handle, 4194304); !chunk.empty(); chunk = afc.fread(handle, 4194304)) {
            content.append(chunk.begin(), chunk.end());
        }
        afc.fclose(handle);
        return content;
    }

    // Members are destroyed in reverse order: the back end first, then the environment setting,
    // the phone, and last the directory the phone serves files from.
    testing::TempDir dir_;
    std::filesystem::path media_;
    std::string big_;
    std::unique_ptr<SimPhone> phone_;
    std::unique_ptr<testing::ScopedEnv> env_;
    std::shared_ptr<NativeBackend> backend_ = std::make_shared<NativeBackend>(Limits{}, "native");
};

TEST_F(DeviceOnSimPhone, ListsConnectsReadsValuesAndFilesThroughWorkers) {
    // The free functions of phone_bridge reach the back end through this scope, so it has to stay
    // alive until the end of the test.
    phone_bridge::ScopedBackend use(backend_);
    EXPECT_EQ(phone_bridge::list_devices(),
              (std::vector<ListedDevice>{{.serial = UDID, .connection_type = "USB"},
                                         {.serial = UDID, .connection_type = "Network"}}));
    EXPECT_EQ(phone_bridge::select_device({.connection_type = "Network"})->connection_type, "Network");

    for (const std::string transport : {"USB", "Network"}) {
        auto lockdown = phone_bridge::create_using_usbmux(
            {.serial = UDID, .identifier = UDID, .connection_type = transport, .pair_timeout = 15});
        EXPECT_EQ(*lockdown->all_values().get("DeviceName")->as_string(), "Test iPhone") << transport;
        EXPECT_EQ(*lockdown->all_values().get("UniqueDeviceID")->as_string(), UDID);
        EXPECT_EQ(*lockdown->get_value(std::nullopt, "DeviceName").as_string(), "Test iPhone");
        EXPECT_EQ(lockdown->get_value("com.apple.disk_usage").get("TotalDiskCapacity")->as_int(), 800);

        auto afc = phone_bridge::AfcService(lockdown);
        const auto names = afc->listdir("/DCIM/100APPLE");
        // Looks for each name instead of comparing the whole list, since a directory has no fixed
        // order.
        for (const char* name : {".", "..", "IMG_0001.HEIC", "IMG_0002.JPG"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
        const auto info = afc->stat("/DCIM/100APPLE/IMG_0001.HEIC");
        EXPECT_EQ(info.size(), static_cast<std::int64_t>(big_.size()));
        EXPECT_EQ(info.ifmt(), "S_IFREG");
        struct stat local {};
        ASSERT_EQ(::stat((media_ / "DCIM/100APPLE/IMG_0001.HEIC").c_str(), &local), 0);
        // Both sides are nanoseconds since the epoch. 1,600,000,000 s and 123,456,789 ns make
        // 1,600,000,000,123,456,789, which needs 64 bits.
        EXPECT_EQ(info.mtime_ns(), local.st_mtim.tv_sec * 1'000'000'000LL + local.st_mtim.tv_nsec);
        EXPECT_EQ(afc->stat("/DCIM").ifmt(), "S_IFDIR");

        EXPECT_EQ(read_all(*afc, "/DCIM/100APPLE/IMG_0001.HEIC"), big_) << transport;
        // A missing file is a refusal by the phone and not a lost session, so the kind is "other".
        EXPECT_EQ(failure_of([&] { afc->fopen("/DCIM/100APPLE/missing.JPG"); }).kind, "other");
        afc->close();
        lockdown->close();
    }
    // Closing must reach the phone too: connections from both passes have to be gone within five
    // seconds.
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5s));
}

TEST_F(DeviceOnSimPhone, PairingFaultsGiveTheirKindsAndLeaveNoWorker) {
    struct Case {
        nlohmann::json fault;
        std::string kind;
        std::string text;
    };
    const Case cases[] = {
        {{{"locked", true}}, "locked", "Unlock your iPhone to continue. (Pairing, code -17)"},
        {{{"trust", "pending"}}, "trust_pending", "Tap Trust on your iPhone, then enter your passcode. (Pairing, code -19)"},
        {{{"trust", "denied"}},
         "trust_denied",
         "This PC isn't trusted yet. Unplug your iPhone, plug it back in, and tap Trust. (Pairing, code -18)"},
    };
    for (const Case& c : cases) {
        // Clears what the previous row set. With "locked" left true, the trust rows could fail for
        // the wrong reason.
        phone_->set_fault(UDID, {{"locked", false}, {"trust", "trusted"}});
        phone_->set_fault(UDID, c.fault);
        const Failure failed = failure_of([&] { connect(); });
        EXPECT_EQ(failed.kind, c.kind);
        EXPECT_EQ(failed.text, c.text);
    }
    // No worker was left behind: every child of ours has been reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(DeviceOnSimPhone, UnplugDuringAReadFailsItAsALostSession) {
    auto lockdown = connect();
    auto afc = backend_->AfcService(lockdown);
    // Opened before the fault is set, so the stall meets the read and not the opening.
    const auto handle = afc->fopen("/DCIM/100APPLE/IMG_0001.HEIC");
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 1}}}});
    Failure failed;
    // The read blocks until the phone is unplugged, so it needs its own thread while this one
    // unplugs. The thread writes failed, which must not be read here before the join.
    std::jthread reader = start_joinable_thread("reader", [&] { failed = failure_of([&] { afc->fread(handle, 65536); }); });
    // Unplugging earlier could make the test cover a request that never started, instead of one
    // cut off while waiting.
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, 10s));
    phone_->unplug(UDID);
    reader.join();
    // Any kind in the set will do, because the break may surface as a lost connection, a missing
    // phone or a time-out.
    EXPECT_TRUE(device_faults::SESSION_LOST.contains(failed.kind)) << failed.kind << ": " << failed.text;
    EXPECT_TRUE(backend_->list_devices().empty());
    // Closing after the phone has gone must not throw; an exception here would fail the test.
    afc->close();
    lockdown->close();
}

TEST_F(DeviceOnSimPhone, DropInsideTheDataIsALostReadNotGarbage) {
    auto lockdown = connect();
    auto afc = backend_->AfcService(lockdown);
    const auto handle = afc->fopen("/DCIM/100APPLE/IMG_0001.HEIC");
    // A single drop, in the middle of the file's data. Limiting it to one lets the new connection
    // below work again.
    phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"in_read_data", true}, {"times", 1}}}});
    // Were the bytes received so far handed over as a result, this would say "no failure".
    const Failure failed = failure_of([&] { afc->fread(handle, 1048576); });
    EXPECT_EQ(failed.kind, "lost") << failed.text;
    lockdown->close();

    // Dropped between requests: the library's own status (30) is "lost" as well.
    auto again = connect();
    auto afc2 = backend_->AfcService(again);
    const auto handle2 = afc2->fopen("/DCIM/100APPLE/IMG_0002.JPG");
    phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 0}, {"times", 1}}}});
    const Failure between = failure_of([&] { afc2->fread(handle2, 100); });
    EXPECT_EQ(between.kind, "lost") << between.text;
    EXPECT_EQ(between.text, "The connection to your iPhone dropped. (Reading photo, code 30)");
    again->close();
}

// libimobiledevice answers "no device" also when it cannot ask usbmuxd for the phone. The opening
// tells the two apart: usbmuxd accepting and never answering (about 10 s of the library's own
// limits) is an unanswered request, a phone really unplugged is no phone.
TEST_F(DeviceOnSimPhone, OpeningWhileUsbmuxdNeverAnswersIsATimeoutNotAMissingPhone) {
    phone_->set_fault(UDID, {{"stall", {{"service", "mux"}, {"after_requests", 0}}}});
    const Failure silent = failure_of([&] { connect(); });
    // Lifted so that usbmuxd answers again, leaving the unplugged phone as the only reason for the
    // second failure.
    phone_->set_fault(UDID, {{"stall", nullptr}});
    EXPECT_EQ(silent.kind, "timeout") << silent.text;
    phone_->unplug(UDID);
    const Failure unplugged = failure_of([&] { connect(); });
    EXPECT_EQ(unplugged.kind, "no_device") << unplugged.text;
    // -1 means there is no child at all, running or unreaped; 0 would mean that one is still
    // running.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no worker left behind
}

TEST_F(DeviceOnSimPhone, StalledPhoneTimesOutAndItsWorkerIsGone) {
    auto lockdown = connect();
    auto afc = backend_->AfcService(lockdown);
    // The cast gets at the session itself, which knows the worker's pid and lets call take a time
    // limit of its own.
    const auto session = std::dynamic_pointer_cast<NativeLockdown>(lockdown)->session;
    const pid_t worker = session->pid();
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
    // The request's limit shortened from 20 s.
    const Failure failed = failure_of([&] { session->call("listdir", {"/DCIM"}, 0.5); });
    EXPECT_EQ(failed.kind, "timeout");
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still count
    // as existing, so failure means the worker has ended and been reaped.
    EXPECT_NE(::kill(worker, 0), 0);
    EXPECT_EQ(::waitpid(worker, nullptr, WNOHANG), -1);  // reaped, no zombie
    // The time-out cost the session its worker, so even a lockdown request, which the stall never
    // concerned, now finds the session lost.
    EXPECT_EQ(failure_of([&] { lockdown->get_value(); }).kind, "lost");
    phone_->set_fault(UDID, {{"stall", nullptr}});
    lockdown->close();
}

}  // namespace
}  // namespace ky::device_link
