#pragma once
// The face of device_link that the rest of the program uses through phone_bridge: the device
// list with its one long-lived listing worker, the lockdown connection of one phone
// (`NativeLockdown`, one worker process each) and the AFC file service on it (`DeviceLink`,
// sharing that worker). Nothing here touches libimobiledevice: every operation is one request
// to a worker through a _Session.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/bridge_types.h"
#include "device/session.h"

namespace ky::device_link {

using phone_bridge::ListedDevice;

// Time limits in seconds; tests shorten them.
struct Limits {
    double request = _Session::DEFAULT_TIMEOUT;
    // Opening the phone over a new worker (the worker's start included) and starting its file
    // service: a worker may take seconds to start on a busy machine, whatever the phone's pace.
    double opening = _Session::DEFAULT_TIMEOUT;
    double listing_fresh = 10.0;  // the first listing of a new listing worker (includes its start)
    double listing = 5.0;         // every later listing on the same worker
};

class NativeLockdown : public phone_bridge::LockdownConnection {
public:
    // Starts a worker and opens the phone (serial, else identifier) over that connection type.
    // On failure the worker is closed and the worker's error passes on unchanged.
    explicit NativeLockdown(const phone_bridge::ConnectOptions& options, Limits limits = {},
                            const std::string& worker = "native");

    const std::string& udid() const override { return udid_; }
    const std::string& identifier() const override { return udid_; }
    const PlistValue& all_values() const override { return all_values_; }
    PlistValue get_value(const std::optional<std::string>& domain = std::nullopt,
                         const std::optional<std::string>& key = std::nullopt) override;
    phone_bridge::Service service() const override { return {session}; }
    void close() override;

    const std::shared_ptr<_Session> session;
    const Limits limits;

private:
    std::string udid_;
    PlistValue all_values_;
};

class DeviceLink : public phone_bridge::AfcConnection {
public:
    // Starts the AFC service on the lockdown connection's worker. Throws NativeDeviceError (kind
    // "other") for a connection of another back end.
    explicit DeviceLink(const phone_bridge::LockdownConnection& lockdown);

    std::vector<std::string> listdir(const std::string& path) override;
    afc_file_info stat(const std::string& path) override;
    std::uint64_t fopen(const std::string& path, const std::string& mode = "r") override;
    Bytes fread(std::uint64_t handle, std::int64_t count) override;
    void fclose(std::uint64_t handle) override;
    phone_bridge::Service service() const override { return {session}; }
    void close() override;

    const std::shared_ptr<_Session> session;
    const Limits limits;
};

// The native back end: the operations above plus the listing worker (`_lister`).
class NativeBackend : public phone_bridge::Backend {
public:
    explicit NativeBackend(Limits limits = {}, std::string worker = "native");

    bool native() const override { return true; }
    std::vector<ListedDevice> list_devices() override;
    std::optional<ListedDevice> select_device(const phone_bridge::SelectDeviceOptions& options) override;
    std::shared_ptr<phone_bridge::LockdownConnection> create_using_usbmux(
        const phone_bridge::ConnectOptions& options) override;
    std::shared_ptr<phone_bridge::LockdownConnection> LockdownClient(const ListedDevice& device) override;
    std::shared_ptr<phone_bridge::AfcConnection> AfcService(
        const std::shared_ptr<phone_bridge::LockdownConnection>& lockdown) override;

    // Closes the listing worker; the next listing starts a new one.
    void close_lister();
    // The listing worker's process id, when there is one (for tests and diagnostics).
    std::optional<pid_t> lister_pid();

private:
    const Limits limits_;
    const std::string worker_;
    std::mutex _lister_lock;
    std::shared_ptr<_Session> _lister;  // guarded by _lister_lock
};

// The process's one native back end (its listing worker lives until the program ends).
std::shared_ptr<NativeBackend> native_backend();

// The module's operations on that back end.
std::vector<ListedDevice> list_devices();
std::optional<ListedDevice> select_device(const phone_bridge::SelectDeviceOptions& options = {});
void close_lister();

}  // namespace ky::device_link
