#pragma once
// The run-time state of one simulated phone: its description, its faults, the host's pair record
// for it, the hosts it trusts, its attachments (USB and Network) and its open connections. One
// mutex guards all of it; fault changes, unplugs and kills wake waiting connections.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/simphone/connection.h"
#include "tests/simphone/faults.h"
#include "tests/simphone/identity.h"
#include "tests/simphone/scenario.h"

namespace ky::simphone {

// One way the phone is attached: its usbmux entry while plugged in.
struct Attachment {
    Transport transport = Transport::usb;
    bool attached = false;
    uint32_t device_id = 0;       // usbmux DeviceID while attached
    std::string network_address;  // Network only
};

// What a read handle sees of a file after the change and corruption faults.
struct FileView {
    std::optional<int64_t> grow_bytes;      // set when the file counts as changed
    int64_t mtime_shift_ns = 0;
    std::optional<uint64_t> corrupt_offset; // set when reads through this handle are corrupted
};

class Phone {
public:
    Phone(PhoneSpec spec, std::shared_ptr<const Identity> identity);

    const PhoneSpec& spec() const noexcept { return spec_; }
    const std::string& udid() const noexcept { return spec_.udid; }
    const Identity& identity() const noexcept { return *identity_; }

    Faults faults() const;
    // Replaces the faults and wakes stalled and delayed connections. Setting no_pair_record
    // removes the host's record; clearing it restores the original one if none was saved since.
    void set_faults(Faults faults);

    // --- pacing, called by the connection's own thread ---
    // Before answering a request: applies stall, delay and drop-after-requests. False means the
    // connection must close now without a reply (it has been killed).
    bool before_request(Connection& connection);
    // How many of `wanted` reply bytes may still go out before a drop-after-bytes fault.
    size_t bytes_allowed(const Connection& connection, size_t wanted);
    // Holds the connection's thread until `bytes` of its reply have crossed the slow link of a
    // byte-rate fault, which every AFC connection of the phone shares. False when the connection
    // was killed meanwhile.
    bool pace(const Connection& connection, size_t bytes);
    // Before an AFC read that brings data answers: applies the held-reads fault. Returns how many
    // of `wanted` bytes the read brings, or none when the connection was killed meanwhile.
    std::optional<size_t> hold_read(const Connection& connection, size_t wanted);
    // True (and the drop counted) when this AFC read reply should be cut halfway through its data.
    bool take_read_data_drop(const Connection& connection);
    // Counts one drop against the drop fault's `times`.
    void note_drop();

    // --- pairing ---
    std::optional<std::string> pair_record() const;
    void save_pair_record(std::string record);
    void delete_pair_record();
    bool trusts_host(const std::string& host_id) const;
    void trust_host(const std::string& host_id);

    // --- attachments ---
    std::vector<Attachment> attachments() const;
    void set_attachment(const Attachment& attachment);

    // --- connections ---
    void add_connection(const std::shared_ptr<Connection>& connection);
    void remove_connection(const Connection* connection);
    int open_connections(Service service) const;
    int stalled_requests() const;
    // Waits until at least `count` requests are held by a stall fault, or the deadline passes.
    bool wait_stalled(int count, std::chrono::steady_clock::time_point deadline) const;
    // Waits until no lockdown or AFC connection is open, or the deadline passes. True when none is.
    bool wait_no_connections(std::chrono::steady_clock::time_point deadline) const;
    // Kills every connection that came over `transport` (none: every one) and wakes their waits.
    void kill_connections(std::optional<Transport> transport);
    // Wakes every connection waiting on a stall or delay (after a kill from outside).
    void wake();

    // --- media faults ---
    // The view of `phone_path` for a file information request (counts it for change_file).
    FileView view_for_stat(const std::string& phone_path);
    // The view of `phone_path` for a new read handle of a file of `size` bytes (consumes corruption times).
    FileView view_for_open(const std::string& phone_path, uint64_t size);

private:
    bool drop_matches(const Connection& connection) const;

    const PhoneSpec spec_;
    const std::shared_ptr<const Identity> identity_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Faults faults_;
    std::optional<std::string> pair_record_;
    std::set<std::string> trusted_hosts_;
    std::vector<Attachment> attachments_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::map<std::string, uint64_t> stat_counts_;
    int stalled_ = 0;
    std::chrono::steady_clock::time_point link_free_{};
    uint64_t reads_answered_ = 0;  // AFC reads that brought data since the held-reads fault was set
    uint64_t reads_held_ = 0;
    std::optional<std::chrono::steady_clock::time_point> held_since_;  // when the slow link has carried every reply so far
};

}  // namespace ky::simphone
