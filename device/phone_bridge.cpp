#include "device/phone_bridge.h"

#include <mutex>

#include "device/device_link.h"

namespace ky::phone_bridge {
namespace {

// The back end serving this process: installed by a test, else the native one made on first use.
class BackendSlot {
public:
    std::shared_ptr<Backend> current() {
        std::lock_guard lock(mutex_);
        if (installed_) return installed_;
        if (!native_) native_ = device_link::make_native_backend();
        return native_;
    }
    std::shared_ptr<Backend> install(std::shared_ptr<Backend> backend) {
        std::lock_guard lock(mutex_);
        std::swap(installed_, backend);
        return backend;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Backend> installed_;
    std::shared_ptr<Backend> native_;
};

BackendSlot& slot() {
    // Never destroyed: worker threads may still list phones while the program exits.
    static BackendSlot* const the_slot = new BackendSlot();
    return *the_slot;
}

}  // namespace

bool NATIVE() { return slot().current()->native(); }

std::vector<ListedDevice> list_devices() { return slot().current()->list_devices(); }

std::optional<ListedDevice> select_device(const SelectDeviceOptions& options) {
    return slot().current()->select_device(options);
}

std::shared_ptr<LockdownConnection> create_using_usbmux(const ConnectOptions& options) {
    return slot().current()->create_using_usbmux(options);
}

std::shared_ptr<LockdownConnection> LockdownClient(const ListedDevice& device) {
    return slot().current()->LockdownClient(device);
}

std::shared_ptr<AfcConnection> AfcService(const std::shared_ptr<LockdownConnection>& lockdown) {
    return slot().current()->AfcService(lockdown);
}

std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend) {
    return slot().install(std::move(backend));
}

}  // namespace ky::phone_bridge
