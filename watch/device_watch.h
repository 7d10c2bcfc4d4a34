#pragma once
// The device watch: one thread, "device-watch", lists the connected phones every `interval`
// seconds, follows one of them (USB first), describes it through a short lockdown connection
// (again once a minute, and at once when its transport changes) and hands a state record to the
// callback whenever the record changes. While the program works with a phone it holds it: the
// watch then never connects to it and only checks that it is still listed, allowing one missed
// pass over USB and WIFI_GRACE seconds over Wi-Fi before it reports the phone lost.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "device/bridge_types.h"
#include "watch/apple_service.h"
#include "watch/device_record.h"

namespace ky::device_watch {

inline constexpr double WIFI_GRACE = 45.0;

// The states a published record's "state" holds.
inline constexpr std::string_view SERVICE_STOPPED = "service_stopped";
inline constexpr std::string_view SEARCHING = "searching";
inline constexpr std::string_view WAITING = "waiting";
inline constexpr std::string_view READY = "ready";
inline constexpr std::string_view LOST = "lost";

using phone_bridge::ListedDevice;

// phone_bridge's device list.
std::vector<ListedDevice> _list_devices();

// The details and storage of one phone, read over a lockdown connection that is opened for this
// and closed again. Throws what opening or reading throws.
DeviceInfo _probe(const std::string& serial, const std::string& transport);

struct DeviceWatchOptions {
    std::function<std::vector<ListedDevice>()> list_fn = _list_devices;
    std::function<DeviceInfo(const std::string& serial, const std::string& transport)> probe_fn = _probe;
    std::function<bool()> service_fn = [] { return apple_service_running(); };
    double interval = 1.5;  // seconds between the end of one pass and the start of the next
    double refresh = 60.0;  // seconds a phone's description stays good
    std::function<double()> clock = {};  // monotonic seconds; none: the steady clock
};

// Make it with std::make_shared: the thread keeps the watch alive until it has ended. All
// methods may be called from any thread; the callback runs on "device-watch" (or on the thread
// that calls `_run`), outside every lock, and may still run once after `stop` has returned.
class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
public:
    using Callback = std::function<void(const Record&)>;

    explicit DeviceWatch(Callback callback, DeviceWatchOptions options = {});
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Starts the thread once; later calls, also after `stop`, do nothing.
    void start();
    // Ends the thread after the pass in progress; does not wait for it.
    void stop();
    // Holds the phone from the next pass on: never probed, only checked that it stays listed on
    // `transport`. `serial` is kept as given, for the record shown while nothing describes it.
    void hold(const std::string& serial, const std::string& transport);
    void release();
    // Forgets every description and the failed-probe count; the next pass probes again.
    void refresh();

    // One pass: lists, follows, probes; returns the record without publishing it.
    Record tick();
    // The last published record ({"state": "searching"} before the first).
    Record state() const;

    // The thread's loop; returns once `stop` was called.
    void _run();
    // Hands the record to the callback unless it equals the last one published.
    void _publish(const Record& record);

private:
    struct Held {
        std::string key;
        std::string transport;
        std::string serial;
    };
    struct CacheEntry {
        Record device;
        std::string transport;
        double at = 0;
    };
    struct ListingEntry {
        std::string key;
        std::string serial;
        std::set<std::string, std::less<>> transports;
    };
    using Listing = std::vector<ListingEntry>;

    Record listing_failure(const std::exception_ptr& error);
    Record held_pass(const Held& held, const Listing& listing);
    Record follow_pass(const Listing& listing);

    const Callback callback;
    const std::function<std::vector<ListedDevice>()> list_fn;
    const std::function<DeviceInfo(const std::string&, const std::string&)> probe_fn;
    const std::function<bool()> service_fn;
    const double interval;
    const double refresh_after;
    const std::function<double()> clock;

    // Guards every field below; taken briefly, never while listing, probing or calling back.
    mutable std::mutex _lock;
    Event _wake;
    Event _stop;
    bool _thread = false;  // started once
    std::optional<Held> _held;
    std::optional<std::string> _current;
    std::map<std::string, CacheEntry> _cache;
    int _attempts = 0;
    int _misses = 0;
    std::optional<double> _missing_since;
    std::optional<Record> _published;
    Record _state = Record{{"state", std::string(SEARCHING)}};
};

}  // namespace ky::device_watch
