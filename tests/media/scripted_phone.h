/*
 * Stands in for the device layer with answers looked up in maps, so that a test decides what each
 * request returns or throws. Opening goes through create_using_usbmux, which makes a lockdown
 * connection with a new channel, and AfcService then builds the file service on that same channel.
 * Requests pass through the channel's begin(), which counts them, runs the test's hook and refuses
 * them once the channel has ended. Both connections and their sockets write to one event list in
 * the phone. The scripted maps and hooks are read without a lock, so they must be complete before
 * other threads use the phone; the phone's mutex covers only what it records.
 */
#pragma once
// A phone behind phone_bridge whose every answer the test writes: the device list, what opening a
// connection does, lockdown values, and the AFC listings and file records exactly as the phone
// would send them (duplicates, unsafe names, records without a type ...). It records every
// interrupt and close in order, so tests can see which connection closed first.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event.h"
#include "device/native_device_error.h"
#include "device/phone_bridge.h"

namespace ky::testing {

namespace pb = phone_bridge;
using device_link::NativeDeviceError;
using device_link::PlistValue;

// Must be owned by a shared_ptr: create_using_usbmux calls shared_from_this, which throws for a
// phone on the stack.
class ScriptedPhone : public pb::Backend, public std::enable_shared_from_this<ScriptedPhone> {
public:
    // --- What the test writes (before the phone is used) ---
    std::vector<pb::ListedDevice> devices = {{.serial = "SERIAL1", .connection_type = "USB"}};
    // Runs on the opening thread for each connection; throw to fail it, block to stall it.
    std::function<void(const pb::ConnectOptions&)> on_connect;
    // Runs before every AFC request ("listdir", "stat") and lockdown request ("get_value").
    std::function<void(const std::string& operation, const std::string& argument)> on_request;
    PlistValue all_values = PlistValue::Dict{{"DeviceName", "Test Phone"}, {"ProductVersion", "17.1"},
                                             {"UniqueDeviceID", "SERIAL1"}};
    // get_value answers by "domain|key"; a missing entry fails like a missing value.
    std::map<std::string, PlistValue> answers;
    // Listings and records are independent. A name can be listed without a record, in which case
    // stat on it fails, and a record can exist that no listing mentions.
    std::map<std::string, std::vector<std::string>> listings;
    std::map<std::string, pb::afc_file_info> records;

    // --- What the test reads ---
    std::vector<std::string> events() const {
        // The copy is made under the lock, so a test may read the events while other threads are
        // still adding some.
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Counts attempts, including those that went on to fail. An operation that was never tried
    // gives 0.
    int count(const std::string& operation) const {
        std::lock_guard lock(mutex_);
        const auto hit = counts_.find(operation);
        return hit == counts_.end() ? 0 : hit->second;
    }
    // Set at the first interrupt of any connection.
    Event interrupted;
    // Set when a lockdown connection is closed.
    Event lockdown_closed;

    // An empty type or a nullopt leaves the key out altogether instead of storing a blank or zero,
    // so record("", std::nullopt, std::nullopt) is a record with no fields. The time is in
    // nanoseconds; the default is 1,700,000,000 seconds.
    static pb::afc_file_info record(const std::string& type, std::optional<std::int64_t> size = 0,
                                    std::optional<std::int64_t> mtime_ns = 1'700'000'000'000'000'000) {
        pb::afc_file_info info;
        if (!type.empty()) info.text["st_ifmt"] = type;
        if (size) info.numbers["st_size"] = *size;
        if (mtime_ns) info.numbers["st_mtime"] = *mtime_ns;
        return info;
    }
    // A regular file with its parent listings filled in.
    void add_file(const std::string& path, std::int64_t size = 100,
                  std::int64_t mtime_ns = 1'700'000'000'000'000'000) {
        // A second call for the same path replaces the record but appends the name to the parent
        // listing again, so the phone then lists it twice.
        records[path] = record("S_IFREG", size, mtime_ns);
        add_to_parent(path);
    }
    void add_folder(const std::string& path) {
        records[path] = record("S_IFDIR", 64);
        // try_emplace keeps a listing that already exists, so adding a folder after its files does
        // not lose them.
        listings.try_emplace(path, std::vector<std::string>{".", ".."});
        add_to_parent(path);
    }
    // Expects an absolute path. For "/DCIM/100APPLE/A.JPG" the parent is "/DCIM/100APPLE"; if that
    // has no record it is added first, which puts "100APPLE" into the listing of "/DCIM", and then
    // "A.JPG" goes into the parent's own listing.
    void add_to_parent(const std::string& path) {
        const auto slash = path.rfind('/');
        const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        // The recursion ends at "/DCIM" and "/". These two get a listing here but no record, so a
        // test that needs stat on them must write the record itself.
        if (parent != "/DCIM" && parent != "/" && !records.contains(parent)) add_folder(parent);
        auto& names = listings.try_emplace(parent, std::vector<std::string>{".", ".."}).first->second;
        names.push_back(path.substr(slash + 1));
    }

    void note(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    void counted(const std::string& operation) {
        std::lock_guard lock(mutex_);
        ++counts_[operation];
    }

    // --- phone_bridge::Backend ---
    bool native() const override { return false; }
    std::vector<pb::ListedDevice> list_devices() override {
        counted("list_devices");
        return devices;
    }
    std::optional<pb::ListedDevice> select_device(const pb::SelectDeviceOptions& options) override {
        counted("select_device");
        // The first device with the wanted connection type wins, so the order of `devices` matters
        // when two share a type.
        for (const auto& device : devices) {
            if (device.connection_type == options.connection_type) return device;
        }
        return std::nullopt;
    }
    std::shared_ptr<pb::LockdownConnection> create_using_usbmux(const pb::ConnectOptions& options) override;
    std::shared_ptr<pb::LockdownConnection> LockdownClient(const pb::ListedDevice&) override {
        throw NativeDeviceError("not used");
    }
    std::shared_ptr<pb::AfcConnection> AfcService(const std::shared_ptr<pb::LockdownConnection>& lockdown) override;

    // The options of every opening, in order.
    std::vector<pb::ConnectOptions> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    friend class ScriptedChannel;
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::map<std::string, int> counts_;
    std::vector<pb::ConnectOptions> opened_;
};

// What a lockdown connection and its AFC service share: once either is interrupted or closed,
// every request of both fails with kind "lost".
class ScriptedChannel {
public:
    explicit ScriptedChannel(std::shared_ptr<ScriptedPhone> phone) : phone(std::move(phone)) {}
    // Ending is final: nothing sets `closed` back to false. A new opening gets a new channel, so
    // it is not affected by an earlier one that ended.
    void end() {
        std::lock_guard lock(mutex);
        closed = true;
    }
    // The request is counted before the first check, so requests made after the end show up in the
    // counts although they fail.
    void begin(const std::string& operation, const std::string& argument) {
        phone->counted(operation);
        if (is_closed()) throw NativeDeviceError("The connection to your iPhone closed.", std::nullopt, "lost");
        // Runs with no lock held, so a hook may block here while another thread shuts the socket
        // down.
        if (phone->on_request) phone->on_request(operation, argument);
        // Checked again because the channel may have ended during the hook. Without this, a
        // stalled request that was interrupted would still return its scripted answer.
        if (is_closed()) throw NativeDeviceError("The connection to your iPhone closed.", std::nullopt, "lost");
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }

    // Connections keep the phone alive through this pointer. The phone stores no pointer back to
    // its channels, so the two do not form a cycle.
    std::shared_ptr<ScriptedPhone> phone;
    std::mutex mutex;
    bool closed = false;
};

class ScriptedSocket : public pb::ServiceSocket {
public:
    ScriptedSocket(std::shared_ptr<ScriptedChannel> channel, std::string who)
        : channel_(std::move(channel)), who_(std::move(who)) {}
    void settimeout(std::optional<double> seconds) override {
        // Whole seconds only, cut towards zero: 2.5 on the file service is noted as "timeout afc
        // 2", and no timeout is noted as -1.
        channel_->phone->note("timeout " + who_ + " " + std::to_string(static_cast<int>(seconds.value_or(-1))));
    }
    void shutdown(int) override {
        // The order matters to a test waiting on `interrupted`: when it wakes, the event is
        // already listed and the channel already refuses requests.
        channel_->phone->note("shutdown " + who_);
        channel_->end();
        channel_->phone->interrupted.set();
    }

private:
    std::shared_ptr<ScriptedChannel> channel_;
    std::string who_;
};

class ScriptedLockdown : public pb::LockdownConnection {
public:
    // The socket is built from the member `channel_`, as the parameter has been moved from by
    // then. That relies on `channel_` being declared before `socket_`.
    ScriptedLockdown(std::shared_ptr<ScriptedChannel> channel, std::string serial)
        : channel_(std::move(channel)), serial_(std::move(serial)),
          socket_(std::make_shared<ScriptedSocket>(channel_, "lockdown")) {}
    const std::string& udid() const override { return serial_; }
    const std::string& identifier() const override { return serial_; }
    // Does not go through begin(), so it is not counted, runs no hook and still answers after the
    // connection has ended.
    const PlistValue& all_values() const override { return channel_->phone->all_values; }
    PlistValue get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) override {
        // A missing part becomes empty but the bar stays: key "DeviceName" without a domain is
        // looked up as "|DeviceName", and a domain without a key as "com.apple.disk_usage|".
        const std::string name = domain.value_or("") + "|" + key.value_or("");
        channel_->begin("get_value", name);
        const auto hit = channel_->phone->answers.find(name);
        if (hit == channel_->phone->answers.end()) {
            throw NativeDeviceError("Missing value", -12, "other", "Reading device details");
        }
        return hit->second;
    }
    pb::Service service() const override { return {socket_}; }
    void close() override {
        channel_->phone->note("close lockdown");
        channel_->end();
        channel_->phone->lockdown_closed.set();
    }
    const std::shared_ptr<ScriptedChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<ScriptedChannel> channel_;
    std::string serial_;
    std::shared_ptr<ScriptedSocket> socket_;
};

// Has a socket of its own, so events tell "afc" from "lockdown", but shares the lockdown
// connection's channel. Closing either one ends both.
class ScriptedAfc : public pb::AfcConnection {
public:
    explicit ScriptedAfc(std::shared_ptr<ScriptedChannel> channel)
        : channel_(std::move(channel)), socket_(std::make_shared<ScriptedSocket>(channel_, "afc")) {}
    std::vector<std::string> listdir(const std::string& path) override {
        // Comes before the lookup, so a lost connection is reported as lost even for a path that
        // has no listing.
        channel_->begin("listdir", path);
        const auto hit = channel_->phone->listings.find(path);
        if (hit == channel_->phone->listings.end()) {
            throw NativeDeviceError("Object not found", 8, "other", "Reading files");
        }
        return hit->second;
    }
    pb::afc_file_info stat(const std::string& path) override {
        channel_->begin("stat", path);
        const auto hit = channel_->phone->records.find(path);
        if (hit == channel_->phone->records.end()) {
            throw NativeDeviceError("Object not found", 8, "other", "Reading files");
        }
        return hit->second;
    }
    std::uint64_t fopen(const std::string&, const std::string&) override { throw NativeDeviceError("not used"); }
    device_link::Bytes fread(std::uint64_t, std::int64_t) override { throw NativeDeviceError("not used"); }
    void fclose(std::uint64_t) override {}
    pb::Service service() const override { return {socket_}; }
    void close() override {
        channel_->phone->note("close afc");
        channel_->end();
    }

private:
    std::shared_ptr<ScriptedChannel> channel_;
    std::shared_ptr<ScriptedSocket> socket_;
};

// Defined after the class because it needs the complete ScriptedLockdown, and inline because a
// header may be included in several sources.
inline std::shared_ptr<pb::LockdownConnection> ScriptedPhone::create_using_usbmux(const pb::ConnectOptions& options) {
    {
        // The attempt is recorded before the hook runs, so an opening that throws or stalls is
        // counted and its options are kept. The lock ends with this block, which lets other
        // threads use the phone while the hook blocks.
        std::lock_guard lock(mutex_);
        ++counts_["connect"];
        opened_.push_back(options);
    }
    if (on_connect) on_connect(options);
    // Noted only once the hook has returned, so a failed opening leaves a "connect" count but no
    // "open lockdown" event.
    note("open lockdown");
    return std::make_shared<ScriptedLockdown>(std::make_shared<ScriptedChannel>(shared_from_this()),
                                              options.serial.value_or(""));
}

inline std::shared_ptr<pb::AfcConnection> ScriptedPhone::AfcService(
    const std::shared_ptr<pb::LockdownConnection>& lockdown) {
    counted("start_afc");
    note("open afc");
    // The cast throws std::bad_cast for a lockdown connection that is not a scripted one. Starting
    // the service on an ended channel succeeds; its first request is what fails.
    return std::make_shared<ScriptedAfc>(dynamic_cast<ScriptedLockdown&>(*lockdown).channel());
}

}  // namespace ky::testing
