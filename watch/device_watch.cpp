/*
 * Runs the watch loop: _run calls tick for a record, passes it to _publish and sleeps until the
 * interval ends or _wake is set. tick lists the phones, merges duplicates and goes on to held_pass
 * when a phone is held, else to follow_pass, which may probe. Other threads steer it through hold,
 * release and refresh, which change fields under _lock and then set _wake. The lock is let go
 * around listing, probing and the callback, so a pass works on copies of the fields it needs.
 */
#include "watch/device_watch.h"

#include <algorithm>

#include "core/clock.h"
#include "core/safe_callback.h"
#include "core/thread.h"
#include "device/device_faults.h"

namespace ky::device_watch {
namespace {

namespace faults = device_faults;

const std::string USB = "USB";
const std::string NETWORK = "Network";
const std::string DISCONNECTED = "Your iPhone was disconnected.";

std::function<double()> monotonic_or(std::function<double()> clock) {
    if (clock) return clock;
    return [real = real_clock()] { return real->monotonic(); };
}

Record state_record(std::string_view state) {
    return Record{{"state", std::string(state)}};
}

}  // namespace

DeviceWatch::DeviceWatch(Callback callback_, DeviceWatchOptions options)
    : callback(std::move(callback_)),
      list_fn(std::move(options.list_fn)),
      probe_fn(std::move(options.probe_fn)),
      service_fn(std::move(options.service_fn)),
      interval(options.interval),
      refresh_after(options.refresh),
      clock(monotonic_or(std::move(options.clock))) {}

void DeviceWatch::start() {
    // Throws std::bad_weak_ptr when no shared_ptr owns the watch; as it comes before the flag is
    // set, _thread then stays false.
    auto self = shared_from_this();
    {
        std::lock_guard lock(_lock);
        if (_thread) return;
        _thread = true;
    }
    start_thread("device-watch", [self = std::move(self)] { self->_run(); });
}

void DeviceWatch::stop() {
    // Set before _wake, so the woken loop already finds it. The other way round the thread could
    // wake, see no stop and run another pass.
    _stop.set();
    _wake.set();
}

void DeviceWatch::hold(const std::string& serial, const std::string& transport) {
    {
        std::lock_guard lock(_lock);
        _held = Held{.key = _key(serial), .transport = transport, .serial = serial};
        // A new hold must not inherit misses from an earlier one, or its first missed listing
        // could already report the phone lost.
        _misses = 0;
        _missing_since.reset();
    }
    _wake.set();
}

void DeviceWatch::release() {
    {
        std::lock_guard lock(_lock);
        _held.reset();
    }
    _wake.set();
}

void DeviceWatch::refresh() {
    {
        std::lock_guard lock(_lock);
        _cache.clear();
        _attempts = 0;
    }
    _wake.set();
}

Record DeviceWatch::state() const {
    std::lock_guard lock(_lock);
    return _state;
}

Record DeviceWatch::tick() {
    std::optional<Held> held;
    {
        std::lock_guard lock(_lock);
        held = _held;
    }
    std::vector<ListedDevice> devices;
    try {
        devices = list_fn();
    } catch (const std::exception&) {
        return listing_failure(std::current_exception());
    }
    // One entry per phone, in the order phones first appear; a phone listed on several
    // transports, or under serials written differently, is one entry with the first serial.
    Listing listing;
    for (const ListedDevice& device : devices) {
        if (device.serial.empty()) continue;
        std::string key = _key(device.serial);
        auto entry =
            std::find_if(listing.begin(), listing.end(), [&](const ListingEntry& e) { return e.key == key; });
        if (entry == listing.end()) {
            listing.push_back(ListingEntry{.key = std::move(key), .serial = device.serial, .transports = {}});
            entry = std::prev(listing.end());
        }
        entry->transports.insert(device.connection_type.empty() ? USB : device.connection_type);
    }
    return held ? held_pass(*held, listing) : follow_pass(listing);
}

Record DeviceWatch::listing_failure(const std::exception_ptr& error) {
    const std::string kind = faults::classify(error);
    // The service check runs only when the kind leaves open whether the service is there.
    if (kind == faults::SERVICE_STOPPED || !service_fn()) {
        return Record{{"state", std::string(SERVICE_STOPPED)},
                      {"message", faults::message(faults::SERVICE_STOPPED)}};
    }
    return Record{{"state", std::string(WAITING)}, {"reason", kind}, {"message", faults::message(kind)}};
}

Record DeviceWatch::held_pass(const Held& held, const Listing& listing) {
    Record device;
    {
        std::lock_guard lock(_lock);
        const auto cached = _cache.find(held.key);
        device = cached != _cache.end() ? cached->second.device : placeholder(held.serial, held.transport);
    }
    const auto entry = std::find_if(listing.begin(), listing.end(),
                                    [&](const ListingEntry& e) { return e.key == held.key; });
    // A phone listed only on another transport counts as missing, since the hold is for this
    // connection.
    if (entry != listing.end() && entry->transports.contains(held.transport)) {
        {
            std::lock_guard lock(_lock);
            _misses = 0;
            _missing_since.reset();
        }
        const bool usb_available = held.transport == NETWORK && entry->transports.contains(USB);
        return Record{{"state", std::string(READY)},
                      {"busy", true},
                      {"device", device},
                      {"usbAvailable", usb_available}};
    }
    const double now = clock();
    int misses = 0;
    double missing_since = now;
    std::optional<Record> published;
    {
        std::lock_guard lock(_lock);
        misses = ++_misses;
        if (!_missing_since) _missing_since = now;
        missing_since = *_missing_since;
        published = _published;
    }
    // With the grace of 45 s, a phone first missed at 100 is reported as reconnecting while the
    // clock is below 145, and as lost from 145 on.
    if (held.transport == NETWORK && now - missing_since < WIFI_GRACE) {
        return Record{
            {"state", std::string(READY)}, {"busy", true}, {"device", device}, {"reconnecting", true}};
    }
    // Over USB one missed listing is forgiven: the record stays what it was.
    if (held.transport != NETWORK && misses < 2) {
        // Returning the last published record makes _publish see no change, so the callback hears
        // nothing of the first miss. The second miss in a row falls through to lost.
        if (published) return *published;
        return Record{{"state", std::string(READY)}, {"busy", true}, {"device", device}};
    }
    return Record{{"state", std::string(LOST)}, {"device", device}, {"message", DISCONNECTED}};
}

Record DeviceWatch::follow_pass(const Listing& listing) {
    if (listing.empty()) {
        std::lock_guard lock(_lock);
        // Starting over here means the next phone to appear is chosen afresh and its failures
        // count from 1.
        _attempts = 0;
        _current.reset();
        return state_record(SEARCHING);
    }
    std::optional<std::string> current;
    {
        std::lock_guard lock(_lock);
        current = _current;
    }
    // The followed phone stays while it is listed; else the first on USB, else the first.
    auto chosen =
        std::find_if(listing.begin(), listing.end(), [&](const ListingEntry& e) { return e.key == current; });
    if (chosen == listing.end()) {
        chosen = std::find_if(listing.begin(), listing.end(),
                              [](const ListingEntry& e) { return e.transports.contains(USB); });
    }
    if (chosen == listing.end()) chosen = listing.begin();
    const std::string& transport = chosen->transports.contains(USB) ? USB : NETWORK;
    const int others = static_cast<int>(listing.size()) - 1;

    std::optional<CacheEntry> cached;
    {
        std::lock_guard lock(_lock);
        // Stored before the probe, so a phone that fails to answer is still the one tried next
        // time while it stays listed.
        _current = chosen->key;
        if (const auto found = _cache.find(chosen->key); found != _cache.end()) cached = found->second;
    }
    // Read before the probe, so the seconds a probe takes count towards the description's age.
    const double now = clock();
    // With the default of 60 s, a description stamped 100 is used up to but not including 160. A
    // change of transport, such as plugging in the cable, forces a new probe at once.
    if (cached && cached->transport == transport && now - cached->at < refresh_after) {
        return Record{{"state", std::string(READY)}, {"device", cached->device}, {"others", others}};
    }

    DeviceInfo info;
    try {
        info = probe_fn(chosen->serial, transport);
    } catch (const std::exception&) {
        const std::string kind = faults::classify(std::current_exception());
        int attempt = 0;
        {
            std::lock_guard lock(_lock);
            // The rising count makes the next failed record differ from the last, so _publish
            // passes it on instead of dropping it as a repeat. The failure itself is not cached,
            // so the next pass tries again.
            attempt = ++_attempts;
        }
        Record device = cached ? cached->device : placeholder(chosen->serial, transport);
        // The cached description may come from the other transport, so the field is set to the one
        // just tried.
        device["transport"] = transport;
        return Record{{"state", std::string(WAITING)},
                      {"reason", kind},
                      {"message", faults::message(kind)},
                      {"attempt", attempt},
                      {"device", device}};
    }
    {
        std::lock_guard lock(_lock);
        _attempts = 0;
    }
    Record device = describe(&info, chosen->serial, transport);
    {
        // Stored even when `refresh` emptied the cache while the probe ran: the details are new.
        std::lock_guard lock(_lock);
        _cache[chosen->key] = CacheEntry{.device = device, .transport = transport, .at = now};
    }
    return Record{{"state", std::string(READY)}, {"device", device}, {"others", others}};
}

void DeviceWatch::_run() {
    while (!_stop.is_set()) {
        Record record;
        try {
            record = tick();
        } catch (const std::exception& error) {
            record = Record{{"state", std::string(WAITING)},
                            {"reason", std::string(faults::OTHER)},
                            {"message", faults::message(faults::OTHER) + " (" + error.what() + ")"}};
        }
        _publish(record);
        _wake.wait(interval);
        // Cleared after the wait, not before it: a hold or refresh made during a pass leaves _wake
        // set, and the next pass starts without delay. One that lands just before this line loses
        // nothing, because the loop goes straight on to its stop check and a new pass.
        _wake.clear();
    }
}

void DeviceWatch::_publish(const Record& record) {
    {
        std::lock_guard lock(_lock);
        // _published starts empty while _state starts as searching, so the first record is
        // delivered even when it is also searching.
        if (_published && same_record(*_published, record)) return;
        _published = record;
        _state = record;
    }
    // Called without the lock, because a callback that uses state or hold would otherwise block on
    // a mutex its own thread has taken.
    _safe(callback, Record(record));
}

}  // namespace ky::device_watch
