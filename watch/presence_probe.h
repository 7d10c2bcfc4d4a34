#pragma once
// The classic window's watcher of the phone it scanned: about once a second it lists the
// connected phones and reports, with a generation number, whether that phone is still listed on
// the same connection type. Each listing runs on a thread of its own ("presence-probe-query"), so
// a hanging listing never stalls the watcher ("presence-probe"): after `timeout` it reports
// "unknown" once and keeps waiting for the answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "device/bridge_types.h"

namespace ky::presence_probe {

// true: listed; false: the list came back without it; none: unknown (late or failed listing).
using Answer = std::optional<bool>;
// Called on the watcher thread, outside every lock, without a guard: it must not throw.
using Callback = std::function<void(long generation, Answer present)>;
using Probe = std::function<std::vector<phone_bridge::ListedDevice>()>;

struct PresenceOptions {
    Probe probe = {};       // none: phone_bridge::list_devices
    double interval = 1.0;  // pause after each report, and between checks while nothing is watched
    double timeout = 3.0;   // how long a listing may take before "unknown" is reported
    // Every wait of the watcher thread goes through it (tests count the 0.05 s steps).
    std::shared_ptr<const EventClock> clock = real_clock();
};

// The watcher thread keeps what it needs alive by itself; destroying the monitor stops it.
// `watch`, `clear` and `stop` may be called from any thread and never wait for the phone.
class PresenceProbeMonitor {
public:
    explicit PresenceProbeMonitor(Callback callback, PresenceOptions options = {});
    ~PresenceProbeMonitor();
    PresenceProbeMonitor(const PresenceProbeMonitor&) = delete;
    PresenceProbeMonitor& operator=(const PresenceProbeMonitor&) = delete;

    // Watches this phone from the next poll on; starts the watcher thread on the first call.
    // Returns the new generation.
    long watch(const std::string& serial, const std::string& transport);
    // Watches nothing from the next poll on; returns the new generation.
    long clear();
    // Ends the watcher at its next wait; no report follows. Does not wait for any thread.
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace ky::presence_probe
