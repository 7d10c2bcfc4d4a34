#pragma once
// A WebDesk over fakes, with a simulated phone served in this process (the scenario one-usb unless a
// suite names another) and the real device layer (libimobiledevice in worker processes) pointed at it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "device/session.h"
#include "tests/simphone/simphone.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk::testing {

class SimPhoneDeskFixture : public DeskFixture {
  protected:
    static inline const std::string UDID = "00008030-001A2B3C4D5E6F70";
    // The device watch's state for that phone, ready to scan.
    static inline const Value READY = {{"state", "ready"},
                                       {"busy", false},
                                       {"device", {{"udid", UDID}, {"transport", "USB"}, {"name", "Test iPhone"}}}};

    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        // One socket path for every test: the device layer's listing worker keeps its address.
        suite_dir_ = std::make_unique<ky::testing::TempDir>();
    }
    static void TearDownTestSuite() { suite_dir_.reset(); }

    // The phone's scenario file, in tests/simphone/scenarios.
    virtual std::string scenario() const { return "one-usb.json"; }

    void SetUp() override {
        // A scan or a copy goes through worker processes: listing, lockdown and AFC may each take the
        // device layer's own limit for one request before the program itself gives up, so a test
        // waits for an outcome that long, however slow a loaded machine starts the workers.
        trace_limit = std::chrono::milliseconds(static_cast<long>(3 * device_link::_Session::DEFAULT_TIMEOUT * 1000));
        const auto socket = *suite_dir_ / "usbmuxd.sock";
        std::filesystem::remove(socket);
        phone_ = simphone::SimPhone::start(
            {.scenario = simphone::Scenario::load(std::filesystem::path(KY_SIMPHONE_SCENARIOS) / scenario()),
             .socket_path = socket,
             .control_path = std::nullopt,
             .identity = simphone::Identity::generate()});
        env_ = std::make_unique<ky::testing::ScopedEnv>("USBMUXD_SOCKET_ADDRESS",
                                                        phone_->usbmuxd_socket_address().c_str());
    }

    static inline std::unique_ptr<ky::testing::TempDir> suite_dir_;
    ky::testing::ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    std::unique_ptr<simphone::SimPhone> phone_;
    std::unique_ptr<ky::testing::ScopedEnv> env_;
};

}  // namespace ky::webdesk::testing
