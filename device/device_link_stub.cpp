/*
 * Hands out a native back end whose five device operations all throw the same NativeDeviceError,
 * so a caller obtains the object without an error and meets the failure at its first device
 * request.
 */
#include <stdexcept>

#include "device/device_link.h"
#include "device/native_device_error.h"

namespace ky::device_link {
namespace {

// Placeholder until the worker processes land: every operation fails as "other".
class UnavailableBackend : public phone_bridge::Backend {
public:
    // Answers without throwing, unlike the device operations.
    bool native() const override { return true; }
    std::vector<phone_bridge::ListedDevice> list_devices() override { fail(); }
    std::optional<phone_bridge::ListedDevice> select_device(const phone_bridge::SelectDeviceOptions&) override {
        fail();
    }
    std::shared_ptr<phone_bridge::LockdownConnection> create_using_usbmux(
        const phone_bridge::ConnectOptions&) override {
        fail();
    }
    std::shared_ptr<phone_bridge::LockdownConnection> LockdownClient(const phone_bridge::ListedDevice&) override {
        fail();
    }
    std::shared_ptr<phone_bridge::AfcConnection> AfcService(
        const std::shared_ptr<phone_bridge::LockdownConnection>&) override {
        fail();
    }

private:
    // The noreturn attribute tells the compiler that control does not come back, so the overrides
    // above can end without a return value.
    [[noreturn]] static void fail() { throw NativeDeviceError("The device back end is not available yet."); }
};

}  // namespace

std::shared_ptr<phone_bridge::Backend> make_native_backend() { return std::make_shared<UnavailableBackend>(); }

}  // namespace ky::device_link
