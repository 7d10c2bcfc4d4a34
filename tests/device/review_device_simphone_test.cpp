// Regression cases of the device layer against the simulated phone: answers of a healthy phone
// that once failed a request or ended its session.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "device/adapters.h"
#include "device/device_faults.h"
#include "device/plist_value.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"

namespace ky::device_link {
namespace {

using namespace std::chrono_literals;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
// A second phone whose global domain holds a value nested too deeply.
const std::string DEEP_UDID = "00008030-0000000000000DEE";

struct Failure {
    std::string text;
    std::string kind;
};

template <typename F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return {e.what(), device_faults::classify(e)};
    }
    return {"no failure", ""};
}

// A value nested `depth` arrays deep around one text.
nlohmann::json nested_json(int depth) {
    nlohmann::json value = "bottom";
    for (int i = 0; i < depth; ++i) value = nlohmann::json::array({value});
    return value;
}

PlistValue nested_value(int depth) {
    PlistValue value("bottom");
    for (int i = 0; i < depth; ++i) value = PlistValue(PlistValue::Array{value});
    return value;
}

class ReviewDeviceSimPhone : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // the in-process phone writes TLS

    void SetUp() override {
        media_ = dir_.path() / "media";
        std::filesystem::create_directories(media_ / "DCIM/100APPLE");
        simphone::Scenario scenario;
        scenario.phones.push_back(
            simphone::make_phone(UDID, media_, {{"DeviceName", "Test iPhone"}},
                                 {{"com.example.nested",
                                   {{"fits", nested_json(MAX_PLIST_NESTING)},
                                    {"too_deep", nested_json(MAX_PLIST_NESTING + 1)}}}}));
        scenario.phones.push_back(
            simphone::make_phone(DEEP_UDID, media_, {{"Deep", nested_json(MAX_PLIST_NESTING)}}));
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = dir_.path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = simphone::Identity::generate()});
        env_ = std::make_unique<testing::ScopedEnv>("USBMUXD_SOCKET_ADDRESS",
                                                    phone_->usbmuxd_socket_address().c_str());
    }

    std::shared_ptr<phone_bridge::LockdownConnection> connect(const std::string& udid) {
        return backend_->create_using_usbmux({.serial = udid, .identifier = udid, .connection_type = "USB"});
    }

    testing::TempDir dir_;
    std::filesystem::path media_;
    std::unique_ptr<simphone::SimPhone> phone_;
    std::unique_ptr<testing::ScopedEnv> env_;
    std::shared_ptr<NativeBackend> backend_ = std::make_shared<NativeBackend>(Limits{}, "native");
};

// A file dated after 2262-04-11 has an st_mtime of 2^63 ns or more: its information is read, with
// the time as the phone's text and no number.
TEST_F(ReviewDeviceSimPhone, FileDatedAfter2262IsReadWithItsTimeAsText) {
    const auto path = media_ / "DCIM/100APPLE/IMG_0001.JPG";
    std::ofstream(path) << "jpeg";
    const timespec april_2262[2] = {{9'223'372'036, 854'775'808}, {9'223'372'036, 854'775'808}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), april_2262, 0), 0);

    auto lockdown = connect(UDID);
    auto afc = backend_->AfcService(lockdown);
    afc_file_info info;
    ASSERT_EQ(failure_of([&] { info = afc->stat("/DCIM/100APPLE/IMG_0001.JPG"); }).text, "no failure");
    EXPECT_EQ(info.size(), 4);
    EXPECT_EQ(info.mtime_ns(), std::nullopt);
    EXPECT_EQ(info.get("st_mtime"), "9223372036854775808");
    afc->close();
    lockdown->close();
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5s));
}

// Both sides of the worker pipe hold one nesting limit, checked in the worker: a value beyond it
// is an ordinary failed answer of kind "other", and the session goes on serving.
TEST_F(ReviewDeviceSimPhone, ValueNestedTooDeeplyFailsTheRequestNotTheSession) {
    struct Case {
        std::optional<std::string> key;
        std::optional<PlistValue> value;  // none: the request fails
    };
    const Case cases[] = {
        {"fits", nested_value(MAX_PLIST_NESTING)},
        {"too_deep", std::nullopt},
        {std::nullopt, std::nullopt},  // the whole domain holds "too_deep"
    };
    auto lockdown = connect(UDID);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.value_or("(whole domain)"));
        if (c.value) {
            EXPECT_EQ(lockdown->get_value("com.example.nested", c.key), *c.value);
        } else {
            const Failure failed = failure_of([&] { lockdown->get_value("com.example.nested", c.key); });
            EXPECT_EQ(failed.kind, "other");
            EXPECT_NE(failed.text.find("nested too deeply"), std::string::npos) << failed.text;
        }
        EXPECT_EQ(*lockdown->get_value(std::nullopt, "DeviceName").as_string(), "Test iPhone");
    }
    lockdown->close();

    // In the global domain it fails the connection at once, as an ordinary failure.
    const Failure failed = failure_of([&] { connect(DEEP_UDID); });
    EXPECT_EQ(failed.kind, "other");
    EXPECT_NE(failed.text.find("nested too deeply"), std::string::npos) << failed.text;
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5s));
    EXPECT_TRUE(phone_->wait_until_no_connections(DEEP_UDID, 5s));
}

}  // namespace
}  // namespace ky::device_link
