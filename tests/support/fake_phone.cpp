/*
 * Answers device listing, connecting and file reading from maps in memory. create_using_usbmux
 * makes one Channel, which the lockdown connection, its AFC services and their sockets share, so
 * closing one of them ends them all. A request on a connection goes through Channel::begin, which
 * runs the hook and checks that connection and phone are still there, before it looks at the
 * phone's data. The channel's mutex guards its handles and closed flag, the phone's mutex guards
 * the rest. Where both are held the channel's is taken first, and the hook runs with neither held.
 */
#include "tests/support/fake_phone.h"

#include <algorithm>
#include <set>

namespace ky::testing {

using device_link::_check;
using device_link::NativeDeviceError;
using device_link::PlistValue;
namespace pb = ky::phone_bridge;

namespace {

// "/DCIM/100APPLE" gives "/DCIM", and "/DCIM" gives "/". The root is its own parent, so a loop
// that climbs must stop at "/" by itself.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Brings a path to the form used as key in the file tree: "DCIM/" becomes "/DCIM" and an empty
// path becomes "/". The size test in the loop keeps the root's only slash.
std::string normalized(std::string path) {
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// What the native back end gives for each kind when opening a connection fails.
[[noreturn]] void fail_connect_with(const std::string& kind) {
    struct Row {
        const char* kind;
        int code;
        const char* operation;
        const device_faults::CodeTable* table;
    };
    static const Row rows[] = {
        {"locked", -17, "Pairing", &device_faults::LOCKDOWN_KINDS},
        {"trust_pending", -19, "Pairing", &device_faults::LOCKDOWN_KINDS},
        {"trust_denied", -18, "Pairing", &device_faults::LOCKDOWN_KINDS},
        {"not_ready", -8, "Pairing", &device_faults::LOCKDOWN_KINDS},
        {"timeout", -7, "Pairing", &device_faults::LOCKDOWN_KINDS},
        {"no_device", -3, "Opening device", &device_faults::IDEVICE_KINDS},
        {"lost", 30, "Opening photo access", &device_faults::AFC_KINDS},
    };
    for (const Row& row : rows) {
        if (kind == row.kind) _check(row.code, row.operation, *row.table);
    }
    // A kind without a row still fails under its own name, with no native code. A throw here also
    // keeps the [[noreturn]] promise when the loop finds nothing.
    throw NativeDeviceError(device_faults::message(kind), std::nullopt, kind);
}

// The channel a lockdown connection and its AFC service share.
struct Channel {
    // Shared ownership keeps the phone alive as long as a connection exists, because end() reports
    // to its counters even from the destructor.
    std::shared_ptr<FakePhone> phone;
    std::string serial;
    std::mutex mutex;
    bool closed = false;
    // Handles count up from 1 and are not reused, so a closed handle stays unknown instead of
    // reaching a file opened later.
    std::uint64_t next_handle = 1;
    // No file data is held here. Each read looks the path up again, so a file replaced between two
    // reads gives its new bytes from the old offset.
    std::map<std::uint64_t, std::pair<std::string, std::size_t>> files;  // handle -> path, offset

    // Counts off a connection that was dropped without close(), once the last object sharing the
    // channel is gone.
    ~Channel() { end(); }

    // Only the first call has an effect, so close, shutdown and the destructor may follow each
    // other without counting twice. It takes the mutex itself and must not be called with it held.
    // Files still open are counted off together; the size is cast before it is negated because it
    // is unsigned.
    void end() {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        phone->count_connection(-1);
        phone->count_file(-static_cast<int>(files.size()));
        files.clear();
    }

    // Runs the hook, then fails when the connection is closed or the phone is gone.
    void begin(const std::string& operation, const std::string& argument, const std::string& label) {
        {
            // A request on a closed connection fails here, before it is counted or reaches the
            // hook.
            std::lock_guard lock(mutex);
            if (closed) throw NativeDeviceError("The connection to your iPhone closed.", std::nullopt, "lost");
        }
        try {
            phone->before_request(operation, argument);
        } catch (const NativeDeviceError& error) {
            // The device layer ends the worker of a request left unanswered past its limit, so the
            // connection is closed for good. Its own time-out carries no native code; a time-out
            // the phone reports (with its code) leaves the connection open.
            if (error.kind() == device_faults::TIMEOUT && !error.code()) end();
            throw;
        }
        // The state is checked a second time because the hook runs unlocked and may block:
        // meanwhile another thread can close the connection or unplug the phone.
        std::lock_guard lock(mutex);
        if (closed) throw NativeDeviceError("The connection to your iPhone ended.", std::nullopt, "lost");
        if (!phone->plugged(serial)) _check(30, label, device_faults::AFC_KINDS);
    }
};

class FakeSocket : public pb::ServiceSocket {
public:
    explicit FakeSocket(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // The limit is dropped; a request on the connection times out when the hook throws a time-out.
    void settimeout(std::optional<double>) override {}
    // Ends the whole channel whatever the argument is. A request held up in the hook on another
    // thread then fails when the hook returns.
    void shutdown(int) override { channel_->end(); }

private:
    std::shared_ptr<Channel> channel_;
};

class FakeLockdown : public pb::LockdownConnection {
public:
    // The socket is made from the member channel_, not from the parameter, which has been moved
    // from by then. This needs channel_ to be declared before socket_.
    FakeLockdown(std::shared_ptr<Channel> channel, PlistValue all_values)
        : channel_(std::move(channel)), all_values_(std::move(all_values)),
          socket_(std::make_shared<FakeSocket>(channel_)) {}
    const std::string& udid() const override { return channel_->serial; }
    const std::string& identifier() const override { return channel_->serial; }
    // These are the values copied at connecting. Unlike get_value, this makes no request, so it
    // runs no hook and still answers after an unplug.
    const PlistValue& all_values() const override { return all_values_; }
    PlistValue get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) override {
        channel_->begin("get_value", key.value_or(""), "Reading device details");
        auto value = channel_->phone->value(channel_->serial, domain, key);
        if (!value) _check(-12, "Reading device details");  // MISSING_VALUE
        return *value;
    }
    pb::Service service() const override { return {socket_}; }
    void close() override { channel_->end(); }
    const std::shared_ptr<Channel>& channel() const { return channel_; }

private:
    std::shared_ptr<Channel> channel_;
    PlistValue all_values_;
    std::shared_ptr<FakeSocket> socket_;
};

class FakeAfc : public pb::AfcConnection {
public:
    explicit FakeAfc(std::shared_ptr<Channel> channel)
        : channel_(std::move(channel)), socket_(std::make_shared<FakeSocket>(channel_)) {}

    std::vector<std::string> listdir(const std::string& path) override {
        channel_->begin("listdir", path, "Reading files");
        const auto node = channel_->phone->node(channel_->serial, path);
        if (!node) _check(8, "Reading files", device_faults::AFC_KINDS);
        if (!node->folder) _check(4, "Reading files", device_faults::AFC_KINDS);
        // The two dot entries come first even for an empty folder, so callers have to skip them.
        std::vector<std::string> names = {".", ".."};
        for (auto& name : channel_->phone->children(channel_->serial, path)) names.push_back(std::move(name));
        return names;
    }

    pb::afc_file_info stat(const std::string& path) override {
        channel_->begin("stat", path, "Reading files");
        const auto node = channel_->phone->node(channel_->serial, path);
        if (!node) _check(8, "Reading files", device_faults::AFC_KINDS);
        pb::afc_file_info info;
        const std::int64_t size = node->folder ? 64 : static_cast<std::int64_t>(node->data.size());
        info.numbers["st_size"] = size;
        // Rounds up to whole blocks of 512 bytes: 0 bytes take 0 blocks, 512 take 1 and 513 take
        // 2.
        info.numbers["st_blocks"] = (size + 511) / 512;
        info.numbers["st_nlink"] = node->folder ? 2 : 1;
        info.numbers["st_mtime"] = node->mtime_ns;
        info.numbers["st_birthtime"] = node->birthtime_ns;
        info.text["st_ifmt"] = node->folder ? "S_IFDIR" : "S_IFREG";
        return info;
    }

    std::uint64_t fopen(const std::string& path, const std::string& mode) override {
        // A mode other than reading is refused before begin, so it is neither counted nor shown to
        // the hook.
        if (mode != "r" && mode != "rb") throw NativeDeviceError("Kestrelyn only reads the phone");
        channel_->begin("fopen", path, "Opening photo");
        const auto node = channel_->phone->node(channel_->serial, path);
        if (!node) _check(8, "Opening photo", device_faults::AFC_KINDS);
        if (node->folder) _check(9, "Opening photo", device_faults::AFC_KINDS);
        std::lock_guard lock(channel_->mutex);
        const std::uint64_t handle = channel_->next_handle++;
        channel_->files[handle] = {normalized(path), 0};
        channel_->phone->count_file(1);
        return handle;
    }

    pb::Bytes fread(std::uint64_t handle, std::int64_t count) override {
        // From 1 to 4194304 bytes may be asked for at a time; anything else is refused before it
        // counts as a request.
        if (count <= 0 || count > 4194304) throw NativeDeviceError("Invalid read size");
        channel_->begin("fread", std::to_string(count), "Reading photo");
        std::string path;
        std::size_t offset = 0;
        {
            std::lock_guard lock(channel_->mutex);
            const auto open = channel_->files.find(handle);
            if (open == channel_->files.end()) _check(7, "Reading photo", device_faults::AFC_KINDS);
            path = open->second.first;
            offset = open->second.second;
        }
        // Only the slice is copied: a whole large file copied for every read makes tests slow.
        const auto slice = channel_->phone->read_slice(channel_->serial, path, offset, static_cast<std::size_t>(count));
        if (!slice) _check(8, "Reading photo", device_faults::AFC_KINDS);
        // The offset moves by what was delivered, not by what was asked: with reads limited to 100
        // bytes, a request for 1000 moves it by 100. At the end of the file the slice is empty and
        // the offset stays.
        const std::size_t take = slice->size();
        pb::Bytes bytes(slice->begin(), slice->end());
        std::lock_guard lock(channel_->mutex);
        // The lock was released while the phone copied the slice, so the handle may be closed by
        // now and is looked up again. The bytes are returned either way.
        if (auto open = channel_->files.find(handle); open != channel_->files.end()) open->second.second += take;
        return bytes;
    }

    void fclose(std::uint64_t handle) override {
        // After an unplug this throws before the handle is erased, so the file stays counted as
        // open until the channel ends.
        channel_->begin("fclose", std::to_string(handle), "Closing photo");
        std::lock_guard lock(channel_->mutex);
        if (channel_->files.erase(handle) == 0) _check(7, "Closing photo", device_faults::AFC_KINDS);
        channel_->phone->count_file(-1);
    }

    pb::Service service() const override { return {socket_}; }
    void close() override { channel_->end(); }

private:
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<FakeSocket> socket_;
};

}  // namespace

void FakePhone::add_device(Device device) {
    std::lock_guard lock(mutex_);
    // The root must exist for a listing of "/" to work on a phone without files. Adding the same
    // serial again, say for a second connection type, keeps the files already there.
    files_[device.serial]["/"] = Node{.folder = true};
    devices_.push_back(std::move(device));
}

// The files, set failures and request counts of the serial stay, so add_device with the same
// serial brings the phone back with its media.
void FakePhone::unplug(const std::string& serial) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& device) { return device.serial == serial; });
}

void FakePhone::add_folder(const std::string& serial, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& tree = files_[serial];
    // Climbs to the root: for "/DCIM/100APPLE" it marks that folder, then "/DCIM", then "/",
    // creating those that are missing.
    for (std::string folder = normalized(path);; folder = parent_of(folder)) {
        tree[folder].folder = true;
        if (folder == "/") break;
    }
}

void FakePhone::add_file(const std::string& serial, const std::string& path, std::string data,
                         std::int64_t mtime_ns, std::optional<std::int64_t> birthtime_ns) {
    const std::string file = normalized(path);
    // add_folder locks the same mutex, which is not recursive, so it has to finish before the lock
    // below is taken.
    add_folder(serial, parent_of(file));
    std::lock_guard lock(mutex_);
    files_[serial][file] = Node{.folder = false, .data = std::move(data), .mtime_ns = mtime_ns,
                                .birthtime_ns = birthtime_ns.value_or(mtime_ns)};
}

void FakePhone::fail_connect(const std::string& serial, std::optional<std::string> kind) {
    std::lock_guard lock(mutex_);
    if (kind) connect_failures_[serial] = *kind;
    else connect_failures_.erase(serial);
}

void FakePhone::fail_listing(std::optional<std::string> kind) {
    std::lock_guard lock(mutex_);
    listing_failure_ = std::move(kind);
}

void FakePhone::limit_reads(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    read_limit_ = bytes;
}

void FakePhone::set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

int FakePhone::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_connections_;
}

int FakePhone::open_files() const {
    std::lock_guard lock(mutex_);
    return open_files_;
}

int FakePhone::request_count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    const auto hit = requests_.find(operation);
    return hit == requests_.end() ? 0 : hit->second;
}

void FakePhone::before_request(const std::string& operation, const std::string& argument) {
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        ++requests_[operation];
        // The hook is copied so that it can run unlocked: it may call unplug or set_hook itself,
        // or block without stopping other threads. The count goes up first, so a request that the
        // hook fails is counted too.
        hook = hook_;
    }
    if (hook) hook(operation, argument);
}

bool FakePhone::plugged(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.serial == serial; });
}

std::optional<std::string> FakePhone::read_slice(const std::string& serial, const std::string& path,
                                                 std::size_t offset, std::size_t count) const {
    std::lock_guard lock(mutex_);
    const auto tree = files_.find(serial);
    if (tree == files_.end()) return std::nullopt;
    const auto hit = tree->second.find(normalized(path));
    if (hit == tree->second.end()) return std::nullopt;
    const std::string& data = hit->second.data;
    if (read_limit_) count = std::min(count, *read_limit_);
    // For a file of 10 bytes, offset 8 and count 5 give the last 2 bytes. The test keeps substr
    // from throwing on an offset past the end.
    return offset < data.size() ? data.substr(offset, count) : std::string();
}

std::optional<FakePhone::Node> FakePhone::node(const std::string& serial, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto tree = files_.find(serial);
    if (tree == files_.end()) return std::nullopt;
    const auto hit = tree->second.find(normalized(path));
    if (hit == tree->second.end()) return std::nullopt;
    // Returns a copy, data included, so the caller can use it after the lock is released.
    return hit->second;
}

std::vector<std::string> FakePhone::children(const std::string& serial, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    const auto tree = files_.find(serial);
    if (tree == files_.end()) return names;
    const std::string folder = normalized(path);
    for (const auto& [entry, node] : tree->second) {
        // Only direct children match: for "/DCIM" the entry "/DCIM/100APPLE" gives "100APPLE",
        // while a file inside that folder has another parent. The root is left out because it is
        // its own parent and would list itself with an empty name.
        if (entry != "/" && parent_of(entry) == folder) names.push_back(entry.substr(entry.rfind('/') + 1));
    }
    return names;
}

std::optional<PlistValue> FakePhone::value(const std::string& serial, const std::optional<std::string>& domain,
                                           const std::optional<std::string>& key) const {
    std::lock_guard lock(mutex_);
    // The first entry with this serial answers, whatever its connection type.
    const auto device = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const Device& d) { return d.serial == serial; });
    if (device == devices_.end()) return std::nullopt;
    const PlistValue* scope = &device->values;
    if (domain && !domain->empty()) {
        const auto hit = device->domains.find(*domain);
        if (hit == device->domains.end()) return std::nullopt;
        scope = &hit->second;
    }
    // Without a key the whole domain is the answer; without a domain, that is the global one.
    if (!key || key->empty()) return *scope;
    if (const PlistValue* value = scope->get(*key)) return *value;
    return std::nullopt;
}

void FakePhone::count_connection(int delta) {
    std::lock_guard lock(mutex_);
    open_connections_ += delta;
}

void FakePhone::count_file(int delta) {
    std::lock_guard lock(mutex_);
    open_files_ += delta;
}

std::vector<pb::ListedDevice> FakePhone::list_devices() {
    before_request("list_devices", "");
    std::lock_guard lock(mutex_);
    if (listing_failure_) {
        if (*listing_failure_ == "service_stopped") {
            // The code gets a table of its own here, since -3 means "no_device" when a connection
            // is opened.
            _check(-3, "Device discovery", {{-3, device_faults::SERVICE_STOPPED}});
        }
        throw NativeDeviceError(device_faults::message(*listing_failure_), std::nullopt, *listing_failure_);
    }
    std::vector<pb::ListedDevice> listed;
    for (const Device& device : devices_) listed.push_back({.serial = device.serial,
                                                            .connection_type = device.connection_type});
    return listed;
}

// Gives the first device of the wanted connection type. It counts as a "list_devices" request and
// fails whenever listing does.
std::optional<pb::ListedDevice> FakePhone::select_device(const pb::SelectDeviceOptions& options) {
    for (auto& device : list_devices()) {
        if (device.connection_type == options.connection_type) return device;
    }
    return std::nullopt;
}

std::shared_ptr<pb::LockdownConnection> FakePhone::create_using_usbmux(const pb::ConnectOptions& options) {
    // An empty serial counts as none, and the identifier is used instead.
    const std::string serial =
        options.serial && !options.serial->empty() ? *options.serial : options.identifier.value_or("");
    if (options.connection_type != "USB" && options.connection_type != "Network") {
        throw NativeDeviceError("Invalid transport");
    }
    // The hook runs before the state is read, so a hook that unplugs the phone or sets a failure
    // already affects this connection.
    before_request("connect", serial);
    std::optional<std::string> failure;
    bool listed = false;
    PlistValue values;
    {
        std::lock_guard lock(mutex_);
        if (auto hit = connect_failures_.find(serial); hit != connect_failures_.end()) failure = hit->second;
        for (const Device& device : devices_) {
            if (device.serial == serial && device.connection_type == options.connection_type) {
                listed = true;
                values = device.values;
            }
        }
    }
    // A set failure goes before the listing check, so a serial that is not plugged in can still
    // report "locked". Both throws wait until the mutex is released.
    if (failure) fail_connect_with(*failure);
    if (!listed) fail_connect_with("no_device");
    auto channel = std::make_shared<Channel>();
    // This needs the phone to be owned by a shared_ptr.
    channel->phone = shared_from_this();
    channel->serial = serial;
    // Channel::end takes this one back, so it is added once for each channel and not again for an
    // AFC service.
    count_connection(1);
    return std::make_shared<FakeLockdown>(std::move(channel), std::move(values));
}

std::shared_ptr<pb::LockdownConnection> FakePhone::LockdownClient(const pb::ListedDevice& device) {
    return create_using_usbmux({.serial = device.serial,
                                .connection_type = device.connection_type.empty() ? "USB" : device.connection_type});
}

std::shared_ptr<pb::AfcConnection> FakePhone::AfcService(const std::shared_ptr<pb::LockdownConnection>& lockdown) {
    auto* fake = dynamic_cast<FakeLockdown*>(lockdown.get());
    // The cast also gives null for an empty pointer, which is therefore refused with the same
    // error.
    if (!fake) throw NativeDeviceError("This lockdown connection does not belong to the fake phone.");
    fake->channel()->begin("start_afc", "", "Opening photo access");
    return std::make_shared<FakeAfc>(fake->channel());
}

}  // namespace ky::testing
