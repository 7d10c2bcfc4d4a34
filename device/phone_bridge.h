#pragma once
// The one door through which the program reaches a phone. With KESTRELYN_PHONE_BRIDGE set to
// "libimobiledevice" (the launcher sets it) the operations are device_link's, which run every
// native call in a device worker process. There is no other back end on Linux, so the native one
// also serves when the variable is unset. Tests install a fake phone with set_backend.
// Every function may be called from any thread and may block for as long as the phone takes
// (bounded by the back end's own time limits); failures are thrown (see bridge_types.h).

#include <memory>
#include <optional>
#include <vector>

#include "device/bridge_types.h"
#include "device/native_device_error.h"

namespace ky::phone_bridge {

// True when the native back end (device_link) serves.
bool NATIVE();

// The phone connections the device service reports now (empty when no phone is connected).
std::vector<ListedDevice> list_devices();

// The first listed device of exactly that connection type, or nothing.
std::optional<ListedDevice> select_device(const SelectDeviceOptions& options = {});

// Opens the lockdown connection of one phone (pairing included). Throws a failure with the kind of
// what went wrong (locked, trust_pending, no_device, timeout, ...); leaves nothing open then.
std::shared_ptr<LockdownConnection> create_using_usbmux(const ConnectOptions& options);

// The same for a listed device (serial and connection type taken from it).
std::shared_ptr<LockdownConnection> LockdownClient(const ListedDevice& device);

// Opens the AFC file service on a lockdown connection; the connection's owner still closes it.
std::shared_ptr<AfcConnection> AfcService(const std::shared_ptr<LockdownConnection>& lockdown);

// Installs the back end that serves this process from now on and returns the previous one
// (null: the choice by KESTRELYN_PHONE_BRIDGE). Meant for tests.
std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend);

// Installs a back end for a scope and restores the previous one afterwards.
class ScopedBackend {
public:
    explicit ScopedBackend(std::shared_ptr<Backend> backend) : previous_(set_backend(std::move(backend))) {}
    ~ScopedBackend() { set_backend(std::move(previous_)); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    std::shared_ptr<Backend> previous_;
};

}  // namespace ky::phone_bridge
