/*
 * Scripts a phone for session tests by filling a DeviceFacade with lambdas that share one
 * FakeDevices. Connecting yields a FakeLockdown and starting AFC yields a FakeAfc; their sockets
 * and closes append to the same Journal, so its entries show the order in which a session tears
 * things down. A blocked AFC read is woken through its socket's shutdown, while a stalled connect
 * waits for an event that the test sets. The script fields are plain members, so set them before
 * the session starts opening.
 */
#pragma once
// An in-memory device facade for the engine session's tests: connections that record their
// shutdowns and closes in one shared journal, and an opening that a test can stall or fail.

#include "device/native_device_error.h"
#include "tests/transfer/engine_test_support.h"
#include "transfer/engine_session.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ky::pull_engine::testing {

// What happened to the fake connections, in order: "shutdown lockdown", "close afc", ...
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    // Hands out a copy taken under the lock, so a test can inspect it while other threads still
    // add entries.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class JournalSocket final : public phone_bridge::ServiceSocket {
public:
    JournalSocket(std::shared_ptr<Journal> journal, std::string name)
        : journal_(std::move(journal)), name_(std::move(name)) {}
    void settimeout(std::optional<double> seconds) override { timeout = seconds; }
    void shutdown(int) override {
        // The entry is written before the event is set, so whatever a woken reader journals comes
        // after its "shutdown" line.
        journal_->add("shutdown " + name_);
        shut.set();
    }
    std::optional<double> timeout;
    Event shut;

private:
    std::shared_ptr<Journal> journal_;
    std::string name_;
};

class FakeLockdown final : public phone_bridge::LockdownConnection {
public:
    // The journal is copied into the member, not moved, because the socket's initialiser still
    // needs the parameter afterwards.
    FakeLockdown(std::shared_ptr<Journal> journal, std::string serial)
        : journal_(journal), serial_(std::move(serial)), socket(std::make_shared<JournalSocket>(journal, "lockdown")) {}
    const std::string& udid() const override { return serial_; }
    const std::string& identifier() const override { return serial_; }
    const phone_bridge::PlistValue& all_values() const override { return values_; }
    phone_bridge::PlistValue get_value(const std::optional<std::string>&, const std::optional<std::string>&) override {
        return {};
    }
    phone_bridge::Service service() const override { return {socket}; }
    void close() override { journal_->add("close lockdown"); }

private:
    std::shared_ptr<Journal> journal_;
    std::string serial_;
    phone_bridge::PlistValue values_;

public:
    std::shared_ptr<JournalSocket> socket;
};

// An AFC object whose reads block until its socket is shut down, then fail as a dropped connection.
class FakeAfc final : public phone_bridge::AfcConnection {
public:
    explicit FakeAfc(std::shared_ptr<Journal> journal)
        : journal_(journal), socket(std::make_shared<JournalSocket>(journal, "afc")) {}
    std::vector<std::string> listdir(const std::string&) override { return {}; }
    phone_bridge::afc_file_info stat(const std::string&) override { return {}; }
    std::uint64_t fopen(const std::string&, const std::string&) override { return 1; }
    phone_bridge::Bytes fread(std::uint64_t, std::int64_t) override {
        // Waits without a time limit, and close() only writes to the journal, so nothing but a
        // shutdown of this socket ends the read.
        socket->shut.wait();
        throw device_link::NativeDeviceError("The connection to the device was closed", std::nullopt, "lost");
    }
    void fclose(std::uint64_t) override {}
    phone_bridge::Service service() const override { return {socket}; }
    void close() override { journal_->add("close afc"); }

private:
    std::shared_ptr<Journal> journal_;

public:
    std::shared_ptr<JournalSocket> socket;
};

// The facade's calls and their scripted answers. Shared with the opening thread, which may outlive
// the test's session.
struct FakeDevices {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<ListedDevice> listed;
    bool select_available = true;
    std::optional<std::string> connect_failure_kind;  // fail create_using_usbmux with this kind
    Event release_connect;                               // when `stall` is set, opening waits for this
    Event connect_stalled;                               // the opening is waiting for `release_connect`
    bool stall = false;
    // Atomic because the opening thread may count a call while the test reads the number.
    std::atomic<int> list_calls{0}, select_calls{0}, connect_calls{0};
    // Guards `connects` and `last_lockdown`, which the opening thread writes; hold it to read them
    // while an opening may still be running.
    std::mutex mutex;
    std::vector<phone_bridge::ConnectOptions> connects;
    std::shared_ptr<FakeLockdown> last_lockdown;
    // Set just before the connect call returns or throws: the outcome is decided by then, but the
    // caller may not have received it yet.
    Event connect_returned;

    // Each lambda holds its own shared_ptr, so the FakeDevices lives as long as any copy of the
    // facade, even after the test has dropped its reference.
    static DeviceFacade facade(const std::shared_ptr<FakeDevices>& self) {
        DeviceFacade facade;
        facade.create_using_usbmux = [self](const phone_bridge::ConnectOptions& options) {
            ++self->connect_calls;
            {
                // Options are recorded before the stall, so a test can check what was asked for
                // while the opening still hangs.
                std::lock_guard lock(self->mutex);
                self->connects.push_back(options);
            }
            // The stall comes before the failure, so with both set the opening first hangs and
            // then throws once released.
            if (self->stall) {
                self->connect_stalled.set();
                self->release_connect.wait();
            }
            if (self->connect_failure_kind) {
                self->connect_returned.set();
                throw device_link::NativeDeviceError("Could not connect", -17, *self->connect_failure_kind, "Pairing");
            }
            auto lockdown = std::make_shared<FakeLockdown>(self->journal, options.serial.value_or(""));
            {
                std::lock_guard lock(self->mutex);
                // Keeps the newest connection alive, so its socket can still be examined after the
                // session has let go of it.
                self->last_lockdown = lockdown;
            }
            self->connect_returned.set();
            return std::shared_ptr<LockdownConnection>(lockdown);
        };
        // Each call makes a new FakeAfc, and all of them journal under the name "afc", so entries
        // of two services can't be told apart.
        facade.AfcService = [self](const std::shared_ptr<LockdownConnection>&) {
            return std::shared_ptr<AfcConnection>(std::make_shared<FakeAfc>(self->journal));
        };
        // Read once, while the facade is built: if false, mux_select_device stays unassigned, and
        // changing the flag later has no effect on this facade.
        if (self->select_available) {
            facade.mux_select_device = [self](const phone_bridge::SelectDeviceOptions& options) {
                ++self->select_calls;
                // Only the connection type is compared and the first match wins; with no match the
                // optional is empty.
                for (const auto& d : self->listed) {
                    if (d.connection_type == options.connection_type) return std::optional<ListedDevice>(d);
                }
                return std::optional<ListedDevice>();
            };
        }
        facade.mux_list_devices = [self] {
            ++self->list_calls;
            return self->listed;
        };
        return facade;
    }
};

}  // namespace ky::pull_engine::testing
