/*
 * One long-lived watcher thread takes the current target, starts a query thread for it, and waits
 * in short steps for the answer before it calls back. The monitor and the watcher share one state
 * block, while each query shares only its own poll record, so a late query touches nothing of the
 * next poll. `watch` and `clear` change the target under the lock; `stop` sets an event that the
 * watcher's waits listen to.
 */
#include "watch/presence_probe.h"

#include <mutex>

#include "core/event.h"
#include "core/thread.h"
#include "device/phone_bridge.h"
#include "watch/device_record.h"

namespace ky::presence_probe {

using phone_bridge::ListedDevice;

namespace {

constexpr double STEP = 0.05;

struct Target {
    std::string key;
    std::string transport;
};

// What one poll's query thread hands to the watcher: its answer, then `done`.
struct Poll {
    // Set only after `result` is written; the watcher reads `result` only once this is set, so
    // that field needs no lock.
    Event done;
    Answer result;
};

// Whether the target is listed; throws (unknown) for an entry without a connection type at or
// before the first match.
bool listed(const std::vector<ListedDevice>& devices, const Target& target) {
    for (const ListedDevice& device : devices) {
        if (device.connection_type.empty())
            throw std::runtime_error("a listed device has no connection type");
        if (device_watch::_key(device.serial) == target.key && device.connection_type == target.transport)
            return true;
    }
    return false;
}

}  // namespace

struct PresenceProbeMonitor::Shared {
    Callback callback;
    Probe probe;
    double interval;
    double timeout;
    std::shared_ptr<const EventClock> clock;

    std::mutex _lock;  // guards the three fields below
    std::optional<Target> _target;
    long _generation = 0;
    // Stays true once set, so later `watch` calls only replace the target.
    bool _thread = false;
    Event _stop;

    void run();
};

namespace {

void start_query(std::shared_ptr<Poll> poll, Probe probe, Target target) {
    start_thread("presence-probe-query",
                 [poll = std::move(poll), probe = std::move(probe), target = std::move(target)] {
                     try {
                         poll->result = listed(probe(), target);
                     } catch (const std::exception&) {
                         poll->result.reset();
                     }
                     poll->done.set();
                 });
}

}  // namespace

void PresenceProbeMonitor::Shared::run() {
    while (!_stop.is_set()) {
        std::optional<Target> target;
        long generation = 0;
        {
            // Both are copied in one hold, so a report carries the number of the target it was
            // asked for. After a `watch` or `clear` during the poll, the receiver can tell the old
            // report by its lower number.
            std::lock_guard lock(_lock);
            target = _target;
            generation = _generation;
        }
        if (!target) {
            clock->wait(_stop, interval);
            continue;
        }
        auto poll = std::make_shared<Poll>();
        start_query(poll, probe, *target);
        // Steps are counted rather than timed: 60 additions of 0.05 stay just below 3.0, so the
        // default limit is reached at the 61st step.
        double elapsed = 0.0;
        bool reported_timeout = false;
        while (!poll->done.is_set()) {
            // The wait is on `_stop`, not on the poll, so an answer is noticed up to one step
            // late.
            if (clock->wait(_stop, STEP)) break;
            elapsed += STEP;
            if (elapsed >= timeout && !reported_timeout) {
                // With the defaults, a listing that takes 4 s is reported twice: unknown after
                // about 3 s, then the real answer, both with the same generation.
                callback(generation, std::nullopt);
                reported_timeout = true;
            }
        }
        if (_stop.is_set()) return;  // the query finishes by itself, unreported
        callback(generation, poll->result);
        clock->wait(_stop, interval);
    }
}

PresenceProbeMonitor::PresenceProbeMonitor(Callback callback, PresenceOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->callback = std::move(callback);
    shared_->probe =
        options.probe ? std::move(options.probe) : Probe([] { return phone_bridge::list_devices(); });
    shared_->interval = options.interval;
    shared_->timeout = options.timeout;
    shared_->clock = options.clock ? std::move(options.clock) : real_clock();
}

PresenceProbeMonitor::~PresenceProbeMonitor() {
    stop();
}

long PresenceProbeMonitor::watch(const std::string& serial, const std::string& transport) {
    std::lock_guard lock(shared_->_lock);
    const long generation = ++shared_->_generation;
    shared_->_target = Target{.key = device_watch::_key(serial), .transport = transport};
    if (!shared_->_thread) {
        shared_->_thread = true;
        // The thread holds its own reference to the state, so it can outlive the monitor.
        start_thread("presence-probe", [shared = shared_] { shared->run(); });
    }
    return generation;
}

long PresenceProbeMonitor::clear() {
    std::lock_guard lock(shared_->_lock);
    shared_->_target.reset();
    return ++shared_->_generation;
}

void PresenceProbeMonitor::stop() {
    shared_->_stop.set();
}

}  // namespace ky::presence_probe
