/*
 * Implements the phone_bridge connections by turning each operation into a named command on a
 * _Session, passing a limit chosen for that kind of command and converting the answer.
 * NativeBackend creates a NativeLockdown, which opens a session and connects; a DeviceLink built
 * from it shares that session, so closing either closes it for both. Device listing uses a
 * separate session, kept under _lister_lock and replaced once it has closed or its worker has
 * ended.
 */
#include "device/adapters.h"

#include "device/device_link.h"
#include "device/native_device_error.h"

namespace ky::device_link {
namespace {

[[noreturn]] void malformed(const char* what) {
    throw NativeDeviceError(std::string("The device worker sent a malformed ") + what);
}

std::string text_field(const PlistValue& entry, const char* key) {
    const PlistValue* value = entry.get(key);
    if (!value || !value->as_string()) malformed("device list");
    return *value->as_string();
}

}  // namespace

NativeLockdown::NativeLockdown(const phone_bridge::ConnectOptions& options, Limits limits, const std::string& worker)
    : session(std::make_shared<_Session>(worker)), limits(limits) {
    // An empty serial counts as none given, so the identifier is used; with neither, an empty text
    // is sent.
    udid_ = options.serial && !options.serial->empty() ? *options.serial : options.identifier.value_or("");
    try {
        all_values_ = session->call("connect", {PlistValue(udid_), PlistValue(options.connection_type)},
                                    limits.opening);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the session is
        // closed here explicitly.
        session->close();
        throw;
    }
}

// An absent domain or key is sent as a default PlistValue, so the two arguments keep their
// positions.
PlistValue NativeLockdown::get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) {
    return session->call("value", {domain ? PlistValue(*domain) : PlistValue(), key ? PlistValue(*key) : PlistValue()},
                         limits.request);
}

void NativeLockdown::close() { session->close(); }

DeviceLink::DeviceLink(const phone_bridge::LockdownConnection& lockdown)
    : session([&] {
          // The pointer cast gives null for a connection of another class, which allows a readable
          // error; the reference cast used for limits would throw std::bad_cast instead.
          const auto* native = dynamic_cast<const NativeLockdown*>(&lockdown);
          if (!native) throw NativeDeviceError("This lockdown connection belongs to another device back end.");
          return native->session;
      }()),
      limits(dynamic_cast<const NativeLockdown&>(lockdown).limits) {
    // If this throws, nothing is closed here, because the lockdown connection still holds the same
    // session.
    session->call("start_afc", {}, limits.opening);
}

std::vector<std::string> DeviceLink::listdir(const std::string& path) {
    const PlistValue result = session->call("listdir", {PlistValue(path)}, limits.request);
    const PlistValue::Array* items = result.as_array();
    if (!items) malformed("folder listing");
    std::vector<std::string> names;
    names.reserve(items->size());
    // One entry that is not a text rejects the whole listing, so a caller never gets a partial
    // one.
    for (const PlistValue& item : *items) {
        if (!item.as_string()) malformed("folder listing");
        names.push_back(*item.as_string());
    }
    return names;
}

afc_file_info DeviceLink::stat(const std::string& path) {
    // The call stays outside the try block so that its own errors keep their text; only a failed
    // conversion is reported as malformed.
    const PlistValue result = session->call("stat", {PlistValue(path)}, limits.request);
    try {
        return file_info_from_value(result);
    } catch (const std::runtime_error&) {
        malformed("file information");
    }
}

std::uint64_t DeviceLink::fopen(const std::string& path, const std::string& mode) {
    const auto handle = session->call("fopen", {PlistValue(path), PlistValue(mode)}, limits.request).as_uint();
    if (!handle) malformed("file handle");
    return *handle;
}

Bytes DeviceLink::fread(std::uint64_t handle, std::int64_t count) {
    PlistValue result = session->call("fread", {PlistValue(static_cast<unsigned long long>(handle)),
                                                PlistValue(static_cast<long long>(count))},
                                      limits.request);
    std::optional<Bytes> bytes = std::move(result).take_bytes();
    if (!bytes) malformed("read");
    return std::move(*bytes);
}

void DeviceLink::fclose(std::uint64_t handle) {
    session->call("fclose", {PlistValue(static_cast<unsigned long long>(handle))}, limits.request);
}

void DeviceLink::close() { session->close(); }

NativeBackend::NativeBackend(Limits limits, std::string worker) : limits_(limits), worker_(std::move(worker)) {}

std::vector<ListedDevice> NativeBackend::list_devices() {
    std::shared_ptr<_Session> session;
    bool fresh = false;
    {
        // The lock covers only the choice of session. The request runs after it is released, so a
        // slow listing does not block close_lister, and the local pointer keeps the session object
        // alive if the member is replaced meanwhile.
        std::lock_guard guard(_lister_lock);
        fresh = !_lister || _lister->closed() || !_lister->is_alive();
        // The session replaced is closed already or its worker has ended.
        if (fresh) _lister = std::make_shared<_Session>(worker_);
        session = _lister;
    }
    // Only the caller that created the session uses listing_fresh; another thread that picks up
    // the same session uses the ordinary listing limit.
    const PlistValue result = session->call("devices", {}, fresh ? limits_.listing_fresh : limits_.listing);
    const PlistValue::Array* entries = result.as_array();
    if (!entries) malformed("device list");
    std::vector<ListedDevice> devices;
    for (const PlistValue& entry : *entries) {
        devices.push_back({.serial = text_field(entry, "serial"),
                           .connection_type = text_field(entry, "connection_type")});
    }
    return devices;
}

// Returns the first listed device whose connection type matches exactly; errors from the listing
// pass through.
std::optional<ListedDevice> NativeBackend::select_device(const phone_bridge::SelectDeviceOptions& options) {
    for (auto& device : list_devices()) {
        if (device.connection_type == options.connection_type) return device;
    }
    return std::nullopt;
}

std::shared_ptr<phone_bridge::LockdownConnection> NativeBackend::create_using_usbmux(
    const phone_bridge::ConnectOptions& options) {
    return std::make_shared<NativeLockdown>(options, limits_, worker_);
}

std::shared_ptr<phone_bridge::LockdownConnection> NativeBackend::LockdownClient(const ListedDevice& device) {
    return create_using_usbmux(
        {.serial = device.serial, .connection_type = device.connection_type.empty() ? "USB" : device.connection_type});
}

std::shared_ptr<phone_bridge::AfcConnection> NativeBackend::AfcService(
    const std::shared_ptr<phone_bridge::LockdownConnection>& lockdown) {
    if (!lockdown) throw NativeDeviceError("No lockdown connection was given.");
    return std::make_shared<DeviceLink>(*lockdown);
}

// Takes the session out under the lock and closes it afterwards, so other threads need not wait
// for the close. The next list_devices finds no session and makes a new one; a second call here
// does nothing.
void NativeBackend::close_lister() {
    std::shared_ptr<_Session> taken;
    {
        std::lock_guard guard(_lister_lock);
        taken = std::move(_lister);
    }
    if (taken) taken->close();
}

// Empty before the first listing and after close_lister. A worker that has ended is not filtered
// out here, since list_devices alone replaces it.
std::optional<pid_t> NativeBackend::lister_pid() {
    std::lock_guard guard(_lister_lock);
    if (!_lister) return std::nullopt;
    return _lister->pid();
}

// Initialisation of the static is thread-safe, and each caller gets a copy of the same pointer.
// The free functions below therefore share one listing session, and close_lister ends the one that
// list_devices uses.
std::shared_ptr<NativeBackend> native_backend() {
    // Never destroyed: the listing worker is a child that ends with the program.
    static auto* const backend = new std::shared_ptr<NativeBackend>(std::make_shared<NativeBackend>());
    return *backend;
}

std::shared_ptr<phone_bridge::Backend> make_native_backend() { return native_backend(); }

std::vector<ListedDevice> list_devices() { return native_backend()->list_devices(); }

std::optional<ListedDevice> select_device(const phone_bridge::SelectDeviceOptions& options) {
    return native_backend()->select_device(options);
}

void close_lister() { native_backend()->close_lister(); }

}  // namespace ky::device_link
