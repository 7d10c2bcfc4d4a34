#pragma once
// scan_media_afc: one whole scan of a phone. Opens the scan's device session (with its
// connection retries), reads the device details and storage, walks /DCIM, turns every selected
// media file into an item and reports through callbacks. Runs to its end on the calling thread
// (each interface's "device-scan" thread) and calls every callback there, each through _safe.
// Writes no log: activity lines go to the log callback, failures leave as exceptions.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "media/afc_session.h"
#include "media/dcim_walk.h"
#include "media/device_details.h"
#include "media/media_filter.h"
#include "media/media_item.h"

namespace ky::dcim_scan {

using photo_catalog::MediaItem;
using photo_catalog::TransferItem;

using ProgressCallback = std::function<void(double percent)>;
using LogCallback = std::function<void(const std::string& line)>;
using StatsCallback = std::function<void(const ScanCounts& counts, std::int64_t selected_bytes)>;
// A filter on the phone path alone.
using PathPredicate = std::function<bool(const std::string& path)>;
using FilterPredicate = std::variant<std::monostate, _MediaFilter, PathPredicate>;

struct ScanOptions {
    ProgressCallback progress_callback;  // 0.0 at the start, 100.0 at a successful end
    LogCallback log_callback;            // activity lines for the user
    StatsCallback stats_callback;        // every 100 media files seen, and once at the end
    FilterPredicate filter_pred;         // none: every media file is selected
    CancelEvent cancel_event;            // set from another thread to cancel
    bool include_metadata = false;       // items as MediaItem (true) or (path, size) pairs
    std::optional<DeviceTarget> device;  // none: the first listed phone, USB before Wi-Fi
    StatusCallback status_callback;      // every wait between connection attempts
    std::shared_ptr<const ScanClock> clock = real_scan_clock();
    ScanTiming timing = {};
};

// The items of a scan, in walk order: MediaItem records, or (path, size) pairs without metadata.
using ScanItems = std::variant<std::vector<MediaItem>, std::vector<TransferItem>>;

struct scan_result {
    DeviceInfo device_info;
    ScanItems items;
    ScanCounts scan_counts;  // its total is the number of items
};

// Throws ScanCancelled ("Scan cancelled."), ScanError (a sentence for the user; a device failure
// kept as its cause), or a failure of the filter unchanged. Callback failures are swallowed.
scan_result scan_media_afc(const ScanOptions& options);

// A count written with "," between groups of three digits (1234567 as "1,234,567").
std::string format_count(std::int64_t count);

}  // namespace ky::dcim_scan
