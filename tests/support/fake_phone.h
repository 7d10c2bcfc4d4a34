#pragma once
// An in-memory phone behind phone_bridge, for tests above the device layer. Install it with
//   auto phone = std::make_shared<ky::testing::FakePhone>();
//   phone->add_device({.serial = "SERIAL1"});
//   phone->add_file("SERIAL1", "/DCIM/100APPLE/IMG_0001.JPG", bytes, mtime_ns);
//   ky::phone_bridge::ScopedBackend use(phone);
// Failures are NativeDeviceErrors with the kinds and texts the native back end gives, so
// device_faults::classify treats them the same. Thread-safe; every method may be called while
// connections are in use (for example `unplug` during a transfer).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/phone_bridge.h"

namespace ky::testing {

class FakePhone : public phone_bridge::Backend,
                  public std::enable_shared_from_this<FakePhone> {
public:
    struct Device {
        std::string serial{};
        std::string connection_type = "USB";
        // The global lockdown domain (a map); other domains by name.
        device_link::PlistValue values = device_link::PlistValue::Dict{};
        std::map<std::string, device_link::PlistValue> domains{};
    };

    // Called before every request with its operation ("list_devices", "connect", "get_value",
    // "start_afc", "listdir", "stat", "fopen", "fread", "fclose") and path or serial (may be empty);
    // for "fread", the byte count asked for.
    // Throw from it to fail the request; block in it to stall one. A request failed with the
    // device layer's own time-out (kind "timeout", no native code) closes its connection, as the
    // device layer does: every later request on it fails with kind "lost".
    using Hook = std::function<void(const std::string& operation, const std::string& argument)>;

    // A device is listed and reachable. Its files are shared by every connection type of a serial.
    void add_device(Device device);
    // Takes every entry of that serial off the list; open connections fail with kind "lost".
    void unplug(const std::string& serial);
    // Adds a file (and its parent folders) to a serial's media.
    void add_file(const std::string& serial, const std::string& path, std::string data,
                  std::int64_t mtime_ns = 1'700'000'000'000'000'000, std::optional<std::int64_t> birthtime_ns = {});
    void add_folder(const std::string& serial, const std::string& path);

    // Opening a lockdown connection to this serial fails with this kind ("locked", "trust_pending",
    // "trust_denied", "no_device", ...) until cleared with nothing.
    void fail_connect(const std::string& serial, std::optional<std::string> kind);
    // Listing fails with this kind (e.g. "service_stopped") until cleared with nothing.
    void fail_listing(std::optional<std::string> kind);
    // Every read brings at most this many bytes (a phone that trickles) until cleared with nothing.
    void limit_reads(std::optional<std::size_t> bytes);
    void set_hook(Hook hook);

    // Lockdown connections opened and not yet closed or shut down.
    int open_connections() const;
    // Files opened and not yet closed.
    int open_files() const;
    // Requests seen by operation name.
    int request_count(const std::string& operation) const;

    // phone_bridge::Backend
    bool native() const override { return false; }
    std::vector<phone_bridge::ListedDevice> list_devices() override;
    std::optional<phone_bridge::ListedDevice> select_device(const phone_bridge::SelectDeviceOptions& options) override;
    std::shared_ptr<phone_bridge::LockdownConnection> create_using_usbmux(
        const phone_bridge::ConnectOptions& options) override;
    std::shared_ptr<phone_bridge::LockdownConnection> LockdownClient(const phone_bridge::ListedDevice& device) override;
    std::shared_ptr<phone_bridge::AfcConnection> AfcService(
        const std::shared_ptr<phone_bridge::LockdownConnection>& lockdown) override;

    // Used by the connection objects.
    struct Node {
        bool folder = false;
        std::string data{};
        std::int64_t mtime_ns = 0;
        std::int64_t birthtime_ns = 0;
    };
    void before_request(const std::string& operation, const std::string& argument);
    bool plugged(const std::string& serial) const;
    std::optional<Node> node(const std::string& serial, const std::string& path) const;
    // At most `count` bytes of a file from `offset` (empty past its end), fewer while reads are
    // limited; nothing when missing.
    std::optional<std::string> read_slice(const std::string& serial, const std::string& path, std::size_t offset,
                                          std::size_t count) const;
    std::vector<std::string> children(const std::string& serial, const std::string& path) const;
    std::optional<device_link::PlistValue> value(const std::string& serial, const std::optional<std::string>& domain,
                                                 const std::optional<std::string>& key) const;
    void count_connection(int delta);
    void count_file(int delta);

private:
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::map<std::string, std::map<std::string, Node>> files_;  // serial -> path -> node
    std::map<std::string, std::string> connect_failures_;
    std::optional<std::string> listing_failure_;
    std::optional<std::size_t> read_limit_;
    Hook hook_;
    int open_connections_ = 0;
    int open_files_ = 0;
    std::map<std::string, int> requests_;
};

}  // namespace ky::testing
