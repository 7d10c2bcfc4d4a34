#pragma once
// The objects every device back end hands out through phone_bridge: listed devices, the lockdown
// connection of one phone and the AFC file service on it. device_link implements them with
// device worker processes; tests above the device layer implement them in memory
// (tests/support/fake_phone.h). Every failure is thrown as an exception that
// device_faults::classify reduces to a failure kind (NativeDeviceError with the native back end).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/afc_file_info.h"
#include "device/plist_value.h"

namespace ky::phone_bridge {

using device_link::afc_file_info;
using device_link::Bytes;
using device_link::PlistValue;

// One listed phone connection. A field a back end does not fill stays empty: callers count an
// empty `connection_type` as "USB" (except the presence watcher), and take `identifier` or `udid`
// when `serial` is empty. device_link fills `serial` and `connection_type` only.
struct ListedDevice {
    std::string serial{};
    std::string connection_type{};  // "USB" or "Network"
    std::string identifier{};
    std::string udid{};
    bool operator==(const ListedDevice&) const = default;
};

struct SelectDeviceOptions {
    std::string connection_type = "USB";  // compared exactly, case included
};

struct ConnectOptions {
    std::optional<std::string> serial{};      // used when non-empty,
    std::optional<std::string> identifier{};  // else this one
    std::string connection_type = "USB";      // "USB" or "Network"
    std::optional<double> pair_timeout{};     // accepted; the native back end has no use for it
};

// Stands where callers expect a connection's network socket. Safe from any thread, never waits
// for a request in flight.
class ServiceSocket {
public:
    virtual ~ServiceSocket() = default;
    // Accepted and without effect with the native back end (its requests have their own limits).
    virtual void settimeout(std::optional<double> seconds) = 0;
    // Interrupts the connection at once: a request in flight and every later one fail with a
    // failure of kind "lost". The mode is accepted and ignored.
    virtual void shutdown(int how = 2) = 0;
};

struct Service {
    std::shared_ptr<ServiceSocket> socket;  // may be null with another back end
};

// The lockdown connection of one phone (what `create_using_usbmux` returns). Its methods may be
// called from any thread; requests run one at a time.
class LockdownConnection {
public:
    virtual ~LockdownConnection() = default;
    // The serial the connection was opened for (both hold the same text).
    virtual const std::string& udid() const = 0;
    virtual const std::string& identifier() const = 0;
    // Every lockdown value of the phone's global domain, read when the connection opened (a map).
    virtual const PlistValue& all_values() const = 0;
    // One lockdown value: no domain means the global domain, no key the whole domain. An empty
    // text counts as none.
    virtual PlistValue get_value(const std::optional<std::string>& domain = std::nullopt,
                                 const std::optional<std::string>& key = std::nullopt) = 0;
    virtual Service service() const = 0;
    // Ends the connection; harmless when repeated or after `service().socket->shutdown()`.
    virtual void close() = 0;

    // Set by the scan's device session; the device layer never reads it. Set it before the object
    // is shared between threads.
    std::optional<std::string> _kestrelyn_connection_type;
};

// The AFC file service on one lockdown connection (what `AfcService` returns). It shares the
// lockdown connection's channel to the phone: closing or shutting down either ends both.
class AfcConnection {
public:
    virtual ~AfcConnection() = default;
    // Entry names of a phone folder in the phone's order, "." and ".." included.
    virtual std::vector<std::string> listdir(const std::string& path) = 0;
    virtual afc_file_info stat(const std::string& path) = 0;
    // Opens a phone file read-only; only "r" and "rb" are accepted.
    virtual std::uint64_t fopen(const std::string& path, const std::string& mode = "r") = 0;
    // At most `count` bytes (1 to 4194304); empty at the end of the file.
    virtual Bytes fread(std::uint64_t handle, std::int64_t count) = 0;
    // The phone's answers one `fread` of the native back end waits for: the read, and the position
    // check after it that shows a connection dropped inside the data. A phone slow to answer is as
    // many times as slow to read, whatever the bytes.
    static constexpr int ANSWERS_PER_READ = 2;
    virtual void fclose(std::uint64_t handle) = 0;
    virtual Service service() const = 0;
    virtual void close() = 0;

    // Set by the transfer engine's device session; the device layer never reads it.
    std::optional<std::string> _kestrelyn_device_id;
};

// A device back end: the native one (device_link) or a test's fake phone.
class Backend {
public:
    virtual ~Backend() = default;
    virtual bool native() const = 0;
    virtual std::vector<ListedDevice> list_devices() = 0;
    virtual std::optional<ListedDevice> select_device(const SelectDeviceOptions& options) = 0;
    virtual std::shared_ptr<LockdownConnection> create_using_usbmux(const ConnectOptions& options) = 0;
    virtual std::shared_ptr<LockdownConnection> LockdownClient(const ListedDevice& device) = 0;
    virtual std::shared_ptr<AfcConnection> AfcService(const std::shared_ptr<LockdownConnection>& lockdown) = 0;
};

}  // namespace ky::phone_bridge
