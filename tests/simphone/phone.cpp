/*
 * Holds the changing state of one simulated phone and applies its faults to the threads that serve
 * connections. Those threads ask before a request, a read or a write, and may be held on changed_
 * until a deadline passes, the fault changes or their connection is killed. The state is guarded
 * by mutex_, and whoever changes something a waiter's predicate reads must then notify changed_.
 * Faults with a limited number of times are used up in faults_ itself, so faults() returns what is
 * left of them.
 */
#include "tests/simphone/phone.h"

#include <algorithm>
#include <chrono>

namespace ky::simphone {
namespace {

// A fault that names no service applies to all of them.
bool service_matches(const std::optional<Service>& wanted, Service service) { return !wanted || *wanted == service; }

}  // namespace

// faults_ is copied from the member spec_ because the parameter has been moved from by then, so
// spec_ must stay declared before faults_. The identity's own host is trusted from the start, even
// when no_pair_record withholds the record.
Phone::Phone(PhoneSpec spec, std::shared_ptr<const Identity> identity)
    : spec_(std::move(spec)), identity_(std::move(identity)), faults_(spec_.faults) {
    if (!faults_.no_pair_record) pair_record_ = identity_->pair_record();
    trusted_hosts_.insert(identity_->host_id);
    for (Transport transport : spec_.connections) {
        Attachment attachment;
        attachment.transport = transport;
        attachments_.push_back(attachment);
    }
}

Faults Phone::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Replaces the whole set, so a caller changing one fault must pass the others along. The pair
// record is touched only when no_pair_record flips: turning it on discards the record, turning it
// off restores the identity's unless a pairing has saved one meanwhile. The held read counters
// restart only when that fault differs, so changing another fault does not disturb a running
// sequence.
void Phone::set_faults(Faults faults) {
    {
        std::lock_guard lock(mutex_);
        if (faults.no_pair_record && !faults_.no_pair_record) pair_record_.reset();
        if (!faults.no_pair_record && faults_.no_pair_record && !pair_record_) pair_record_ = identity_->pair_record();
        if (faults.held_reads != faults_.held_reads) {
            reads_answered_ = 0;
            reads_held_ = 0;
            held_since_.reset();
        }
        faults_ = std::move(faults);
    }
    changed_.notify_all();
}

// The caller must hold mutex_.
bool Phone::drop_matches(const Connection& connection) const {
    return faults_.drop && service_matches(faults_.drop->service, connection.service());
}

// Applies drop, stall and delay in that order, and returns false when the connection was killed
// and the caller must stop serving it.
bool Phone::before_request(Connection& connection) {
    std::unique_lock lock(mutex_);
    const Service service = connection.service();
    const uint64_t answered = connection.requests_answered();
    if (drop_matches(connection) && faults_.drop->after_requests && answered >= *faults_.drop->after_requests) {
        // With times 2 the first drop leaves 1 and the second removes the fault; without times it
        // stays until replaced.
        if (faults_.drop->times && --*faults_.drop->times == 0) faults_.drop.reset();
        lock.unlock();
        connection.kill();
        return false;
    }
    // Reads faults_ afresh at each wake, so clearing the stall, aiming it at another service or
    // raising after_requests lets the request go on.
    const auto released = [&] {
        return connection.killed() || !faults_.stall || !service_matches(faults_.stall->service, service) ||
               answered < faults_.stall->after_requests;
    };
    if (!released()) {
        // Counted and announced before blocking so that wait_stalled can see this request; the
        // lock is given up only inside the wait.
        ++stalled_;
        changed_.notify_all();
        changed_.wait(lock, released);
        --stalled_;
    }
    if (const auto delay = faults_.delay_ms.find(service); delay != faults_.delay_ms.end() && delay->second > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay->second);
        // Only a kill ends the delay early; a new delay_ms applies from the next request.
        changed_.wait_until(lock, deadline, [&] { return connection.killed(); });
    }
    if (connection.killed()) return false;
    connection.count_request();
    return true;
}

// With after_bytes 1000 and 900 bytes sent, a wish for 300 gets 100, and once 1000 are sent the
// answer is 0. The comparison with the limit keeps the unsigned subtraction from wrapping.
size_t Phone::bytes_allowed(const Connection& connection, size_t wanted) {
    std::lock_guard lock(mutex_);
    if (!drop_matches(connection) || !faults_.drop->after_bytes) return wanted;
    const uint64_t limit = *faults_.drop->after_bytes;
    const uint64_t remaining = limit > connection.bytes_sent() ? limit - connection.bytes_sent() : 0;
    return remaining < wanted ? static_cast<size_t>(remaining) : wanted;
}

bool Phone::pace(const Connection& connection, size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!faults_.byte_rate || connection.service() != Service::afc) return !connection.killed();
    const std::chrono::duration<double> crossing(static_cast<double>(bytes) / static_cast<double>(*faults_.byte_rate));
    // link_free_ is when the link shared by the AFC connections has carried everything booked so
    // far. At 1000 bytes a second, two writes of 500 bytes made together end after 0.5 s and 1 s.
    // Taking the later of it and now keeps an idle link from saving up time for a burst.
    link_free_ = std::max(link_free_, std::chrono::steady_clock::now()) +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(crossing);
    changed_.wait_until(lock, link_free_, [&] { return connection.killed(); });
    return !connection.killed();
}

// Returns how many bytes the read may bring, or none when the connection was killed while waiting.
std::optional<size_t> Phone::hold_read(const Connection& connection, size_t wanted) {
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Expiry is noticed only when the next read arrives; no timer clears the fault.
    if (faults_.held_reads && faults_.held_reads->for_ms && held_since_ &&
        now >= *held_since_ + std::chrono::milliseconds(*faults_.held_reads->for_ms)) {
        faults_.held_reads.reset();
        reads_held_ = 0;
        held_since_.reset();
    }
    // With after_reads 3, the counts 0, 1 and 2 pass and the fourth read is held. Reads are not
    // counted while the fault is absent.
    if (!faults_.held_reads || reads_answered_++ < faults_.held_reads->after_reads) return wanted;
    // A copy, since the wait below releases the lock and set_faults may replace the original.
    const HeldReads held = *faults_.held_reads;
    if (!held_since_) held_since_ = now;
    ++reads_held_;
    // With every 4, the 4th, 8th and 12th held reads wait every_ms and the others ms. The count
    // runs across connections.
    const uint32_t ms = held.every && reads_held_ % *held.every == 0 ? held.every_ms : held.ms;
    // A test that clears the fault lets the reads it holds answer in full at once.
    changed_.wait_until(lock, now + std::chrono::milliseconds(ms),
                        [&] { return connection.killed() || faults_.held_reads != held; });
    if (connection.killed()) return std::nullopt;
    if (faults_.held_reads != held || !held.most_bytes) return wanted;
    return std::min<size_t>(wanted, static_cast<size_t>(*held.most_bytes));
}

// Checks and uses up the fault under one lock, so two connections cannot both take the last of its
// times.
bool Phone::take_read_data_drop(const Connection& connection) {
    std::lock_guard lock(mutex_);
    if (!drop_matches(connection) || !faults_.drop->in_read_data) return false;
    if (faults_.drop->times && --*faults_.drop->times == 0) faults_.drop.reset();
    return true;
}

// Uses up one of the drop's times without checking a connection or service, so call it only for a
// drop that has really happened.
void Phone::note_drop() {
    std::lock_guard lock(mutex_);
    if (faults_.drop && faults_.drop->times && --*faults_.drop->times == 0) faults_.drop.reset();
}

std::optional<std::string> Phone::pair_record() const {
    std::lock_guard lock(mutex_);
    return pair_record_;
}

void Phone::save_pair_record(std::string record) {
    std::lock_guard lock(mutex_);
    pair_record_ = std::move(record);
}

// Trust is kept apart from the record: the hosts in trusted_hosts_ stay trusted.
void Phone::delete_pair_record() {
    std::lock_guard lock(mutex_);
    pair_record_.reset();
}

bool Phone::trusts_host(const std::string& host_id) const {
    std::lock_guard lock(mutex_);
    return trusted_hosts_.contains(host_id);
}

void Phone::trust_host(const std::string& host_id) {
    std::lock_guard lock(mutex_);
    trusted_hosts_.insert(host_id);
}

std::vector<Attachment> Phone::attachments() const {
    std::lock_guard lock(mutex_);
    return attachments_;
}

// Updates the entry of the same transport; a transport absent from the scenario's connections is
// ignored, not added.
void Phone::set_attachment(const Attachment& attachment) {
    std::lock_guard lock(mutex_);
    for (Attachment& existing : attachments_)
        if (existing.transport == attachment.transport) existing = attachment;
}

void Phone::add_connection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
}

// The notification lets wait_no_connections see the list become empty.
void Phone::remove_connection(const Connection* connection) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [&](const auto& item) { return item.get() == connection; });
    }
    changed_.notify_all();
}

int Phone::stalled_requests() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

// Returns false if the deadline passes with fewer than count requests held by a stall.
bool Phone::wait_stalled(int count, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return stalled_ >= count; });
}

bool Phone::wait_no_connections(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return connections_.empty(); });
}

int Phone::open_connections(Service service) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [&](const auto& item) { return item->service() == service; }));
}

// Without a transport every connection is killed. The notification wakes those waiting in
// before_request, pace or hold_read, whose predicates check killed(). Entries stay listed until
// remove_connection takes them out.
void Phone::kill_connections(std::optional<Transport> transport) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& connection : connections_)
            if (!transport || connection->transport() == *transport) connection->kill();
    }
    changed_.notify_all();
}

// For changes to state that predicates read but mutex_ does not guard, such as a connection's
// killed flag.
void Phone::wake() {
    // Taking the lock orders the wake after a waiter's predicate check.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

FileView Phone::view_for_stat(const std::string& phone_path) {
    std::lock_guard lock(mutex_);
    FileView view;
    for (const FileChange& change : faults_.change_file) {
        if (change.path != phone_path) continue;
        // With after_stats 1 the first stat shows the real values and the second the changed ones.
        // Only paths named in a change are counted, and the first matching change alone applies.
        if (stat_counts_[phone_path]++ >= change.after_stats) {
            view.grow_bytes = change.grow_bytes;
            view.mtime_shift_ns = change.mtime_shift_ns;
        }
        break;
    }
    return view;
}

FileView Phone::view_for_open(const std::string& phone_path, uint64_t size) {
    std::lock_guard lock(mutex_);
    FileView view;
    for (const FileChange& change : faults_.change_file) {
        if (change.path != phone_path) continue;
        // Opening looks at the count without raising it, so with after_stats 1 an open after one
        // stat already gets the changed view.
        if (stat_counts_[phone_path] >= change.after_stats) {
            view.grow_bytes = change.grow_bytes;
            view.mtime_shift_ns = change.mtime_shift_ns;
        }
        break;
    }
    if (view.grow_bytes) {
        // Signed, because grow_bytes may be negative: 100 bytes with -150 would give -50, which
        // becomes 0.
        const int64_t grown = static_cast<int64_t>(size) + *view.grow_bytes;
        size = grown > 0 ? static_cast<uint64_t>(grown) : 0;
    }
    for (auto corruption = faults_.corrupt.begin(); corruption != faults_.corrupt.end(); ++corruption) {
        if (!corruption->path.empty() && corruption->path != phone_path) continue;
        // The default offset is the middle of the file after growth: 100 bytes grown by 20 give
        // 60. An entry without a path matches any file.
        view.corrupt_offset = corruption->offset.value_or(size / 2);
        // Erasing invalidates the iterator, so the offset is read before and the loop is left
        // right after.
        if (corruption->times && --*corruption->times == 0) faults_.corrupt.erase(corruption);
        break;
    }
    return view;
}

}  // namespace ky::simphone
