// The fake phone behaves like the native back end at the phone_bridge seam.
#include "tests/support/fake_phone.h"

#include <gtest/gtest.h>

#include "device/device_faults.h"
#include "device/native_device_error.h"

namespace ky::testing {
namespace {

namespace pb = ky::phone_bridge;

// Runs f and classifies what it throws. "no failure" is not one of the kinds, so a normal return
// cannot pass for a fault.
template <typename F>
std::string kind_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return device_faults::classify(e);
    }
    return "no failure";
}

TEST(FakePhone, ListsConnectsAndReadsThroughTheFacade) {
    auto phone = std::make_shared<FakePhone>();
    FakePhone::Device device{.serial = "SER1"};
    device.values.set("DeviceName", "Test iPhone");
    phone->add_device(device);
    // The same serial again on another transport counts as a second entry, hence the two devices
    // listed below.
    phone->add_device({.serial = "SER1", .connection_type = "Network"});
    phone->add_file("SER1", "/DCIM/100APPLE/IMG_0001.JPG", "jpeg bytes", 1'600'000'000'123'456'789);
    pb::ScopedBackend use(phone);

    EXPECT_FALSE(pb::NATIVE());
    ASSERT_EQ(pb::list_devices().size(), 2u);
    EXPECT_EQ(pb::select_device({.connection_type = "Network"})->connection_type, "Network");
    // No entry is called "usb" in lower case, and the selection comes back empty instead of
    // falling back on another device.
    EXPECT_FALSE(pb::select_device({.connection_type = "usb"}));

    auto lockdown = pb::create_using_usbmux({.serial = "SER1", .identifier = "SER1", .pair_timeout = 15});
    EXPECT_EQ(*lockdown->all_values().get("DeviceName")->as_string(), "Test iPhone");
    EXPECT_EQ(*lockdown->get_value(std::nullopt, "DeviceName").as_string(), "Test iPhone");
    auto afc = pb::AfcService(lockdown);
    // Only a file was added. Its parent directories follow from its path, and a listing includes
    // the two dot entries as the real phone's does.
    EXPECT_EQ(afc->listdir("/DCIM"), (std::vector<std::string>{".", "..", "100APPLE"}));
    const auto info = afc->stat("/DCIM/100APPLE/IMG_0001.JPG");
    EXPECT_EQ(info.size(), 10);
    EXPECT_EQ(info.number("st_mtime"), 1'600'000'000'123'456'789);
    EXPECT_EQ(info.ifmt(), "S_IFREG");
    const auto handle = afc->fopen("/DCIM/100APPLE/IMG_0001.JPG", "r");
    EXPECT_EQ(afc->fread(handle, 4), (pb::Bytes{'j', 'p', 'e', 'g'}));
    // The file has ten bytes: four were read above, so asking for 100 gives the remaining six. The
    // next read gives none, which marks the end.
    EXPECT_EQ(afc->fread(handle, 100).size(), 6u);
    EXPECT_TRUE(afc->fread(handle, 100).empty());
    afc->fclose(handle);
    EXPECT_EQ(phone->open_files(), 0);

    EXPECT_EQ(kind_of([&] { afc->fopen("/DCIM/x", "w"); }), "other");
    // The handle was closed above, so even a read of zero bytes has to fail.
    EXPECT_EQ(kind_of([&] { afc->fread(handle, 0); }), "other");
    EXPECT_EQ(kind_of([&] { afc->stat("/missing"); }), "other");

    // Shutting down the AFC service's socket takes the lockdown connection with it: its next
    // request must fail as lost.
    afc->service().socket->shutdown(2);
    EXPECT_EQ(kind_of([&] { lockdown->get_value(); }), "lost");
    lockdown->close();
    // Closing twice must be harmless and must not be counted twice, or the number of open
    // connections would miss 0.
    lockdown->close();
    EXPECT_EQ(phone->open_connections(), 0);
}

TEST(FakePhone, ScriptedFaults) {
    auto phone = std::make_shared<FakePhone>();
    phone->add_device({.serial = "SER1"});
    phone->add_file("SER1", "/DCIM/a.jpg", std::string(100, 'x'));
    pb::ScopedBackend use(phone);

    for (std::string kind : {"locked", "trust_pending", "trust_denied", "no_device", "timeout"}) {
        // Each pass replaces the kind set by the one before, so no reset is needed between them.
        phone->fail_connect("SER1", kind);
        EXPECT_EQ(kind_of([] { pb::create_using_usbmux({.serial = "SER1"}); }), kind);
    }
    // An empty value takes the scripted fault away; without this the connection made further down
    // would still time out.
    phone->fail_connect("SER1", std::nullopt);
    phone->fail_listing("service_stopped");
    EXPECT_EQ(kind_of([] { pb::list_devices(); }), "service_stopped");
    phone->fail_listing(std::nullopt);

    auto lockdown = pb::create_using_usbmux({.serial = "SER1"});
    auto afc = pb::AfcService(lockdown);
    const auto handle = afc->fopen("/DCIM/a.jpg");
    // Unplugged only after the file is open, so the read tests a session that was working and not
    // a failed connection.
    phone->unplug("SER1");
    const std::string kind = kind_of([&] { afc->fread(handle, 10); });
    EXPECT_TRUE(device_faults::SESSION_LOST.contains(kind)) << kind;
    EXPECT_TRUE(pb::list_devices().empty());
}

// As with the device layer, a request its worker left unanswered past the limit closes the
// connection for good; a time-out the phone itself reports, with its code, does not.
TEST(FakePhone, ARequestTimedOutByTheDeviceLayerClosesItsConnection) {
    // held is what the hook throws during the read, and close_after is the outcome expected when
    // the same file is closed afterwards.
    struct Row {
        const char* name;
        device_link::NativeDeviceError held;
        std::string close_after;
    };
    const Row rows[] = {
        {"the device layer's time-out",
         device_link::NativeDeviceError("Your iPhone stopped responding. The request timed out.",
                                        std::nullopt, "timeout"),
         "lost"},
        {"the phone's own time-out", device_link::NativeDeviceError("Reading photo timed out", 12, "timeout"),
         "no failure"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new phone for each row, because the first row leaves its connection closed.
        auto phone = std::make_shared<FakePhone>();
        phone->add_device({.serial = "SER1"});
        phone->add_file("SER1", "/DCIM/a.jpg", "bytes");
        pb::ScopedBackend use(phone);
        auto afc = pb::AfcService(pb::create_using_usbmux({.serial = "SER1"}));
        const auto handle = afc->fopen("/DCIM/a.jpg");
        // Throws only for fread, so the later fclose shows the state of the connection and not the
        // hook. The row outlives the phone, so holding it by reference is enough.
        phone->set_hook([&row](const std::string& operation, const std::string&) {
            if (operation == "fread") throw row.held;
        });
        EXPECT_EQ(kind_of([&] { afc->fread(handle, 5); }), "timeout");
        // Both errors classify as "timeout"; what differs is the code. Without one the connection
        // is closed and fclose fails as lost, while with code 12 the connection stays open and
        // fclose succeeds.
        EXPECT_EQ(kind_of([&] { afc->fclose(handle); }), row.close_after);
    }
}

}  // namespace
}  // namespace ky::testing
