/*
 * Scans the phone's /DCIM folder and gathers the selected files, their counts and their total
 * size, reporting through the caller's callbacks along the way. Within one session it reads the
 * device details, then the storage figures, then walks the files. Each entry passes the filter and
 * ends up either as a dated item or as a plain path and size pair. The session body fills local
 * variables of scan_media_afc by reference, and the closing log lines, final callbacks and result
 * are made from them after the session returns.
 */
#include "media/media_scan.h"

#include <set>

#include "core/saturating.h"

namespace ky::dcim_scan {
namespace {

// The file information in the form the date rules read.
photo_catalog::FileInfo to_file_info(const afc_file_info& record) {
    photo_catalog::FileInfo info;
    for (const auto& [key, text] : record.text) info.emplace(key, text);
    // Numbers go in second and replace a text under the same key. This matters for st_mtime,
    // because modified_date gives no date for a text.
    for (const auto& [key, number] : record.numbers) info.insert_or_assign(key, number);
    return info;
}

std::string connected_line(const DeviceInfo& info) {
    // Any connection type other than "USB" is shown as Wi-Fi.
    const std::string transport = info.ConnectionType == "USB" ? "USB" : "Wi-Fi";
    return "Connected by " + transport + ": " + info.Name + " (iOS " + info.iOS + ")";
}

}  // namespace

std::string format_count(std::int64_t count) {
    const auto magnitude = static_cast<unsigned long long>(count);
    // Negating the unsigned value also works for the lowest 64-bit integer, whose positive
    // counterpart does not fit the signed type.
    std::string digits = std::to_string(count < 0 ? 0ULL - magnitude : magnitude);
    // Commas go in from the right, so the positions still to come do not shift: 1234567 gets one
    // at 4, then one at 1, giving 1,234,567.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return count < 0 ? "-" + digits : digits;
}

scan_result scan_media_afc(const ScanOptions& options) {
    const CancelEvent& cancel_event = options.cancel_event;
    _check_cancel(cancel_event);
    _safe(options.progress_callback, 0.0);

    std::vector<MediaItem> items;
    std::vector<TransferItem> pairs;
    ScanCounts scan_counts;
    std::int64_t total_bytes = 0;
    std::int64_t total_seen = 0;
    std::int64_t unknown_dates = 0;
    std::set<std::string> announced;
    const auto log = [&](const std::string& line) { _safe(options.log_callback, line); };

    // Every wait of the session is logged once per failure kind, and always passed on.
    const StatusCallback waiting = [&](const std::string& kind, const std::string& text, int attempt) {
        if (announced.insert(kind).second) log("Waiting for your iPhone: " + text);
        _safe(options.status_callback, kind, text, attempt);
    };

    // At most one of these two pointers is set; when neither is, every file is selected.
    const _MediaFilter* media_filter = std::get_if<_MediaFilter>(&options.filter_pred);
    const PathPredicate* path_filter = std::get_if<PathPredicate>(&options.filter_pred);
    DeviceInfo info;

    SessionOptions session{.cancel_event = cancel_event,
                           .device = options.device,
                           .status_callback = waiting,
                           .clock = options.clock,
                           .timing = options.timing};
    _afc_session(session, [&](const SessionPair& pair) {
        _check_cancel(cancel_event);
        info = get_device_info(*pair.lockdown);
        // A connection without a recorded type counts as USB.
        info.ConnectionType = pair.lockdown->_kestrelyn_connection_type.value_or("USB");
        // get_device_info reports a missing identifier as an empty field, not as an error, so the
        // scan has to stop here itself, before the storage query and the walk.
        if (info.UDID.empty()) {
            throw ScanError("Could not identify the connected iPhone. Unlock it, reconnect it, and scan again.");
        }
        log(connected_line(info));
        if (info.ConnectionType == "Network") {
            log("Wi-Fi connection selected. A USB cable is recommended for large transfers.");
        }
        _check_cancel(cancel_event);

        const StorageRecord storage = _read_storage_from_lockdown(*pair.lockdown);
        // A partly filled record is kept too, and the figures it lacks stay empty in the copies
        // below.
        if (!storage.empty()) {
            info.storage = storage;
            info.StorageTotalBytes = storage.total;
            info.StorageUsedBytes = storage.used;
            info.StorageFreeBytes = storage.avail;
        }

        const bool has_date_filter = media_filter && media_filter->has_date_filter();
        if (has_date_filter) {
            log("Date filter uses full dates in filenames, then file modification dates. Capture dates may differ.");
        }

        _DcimWalk walk = _walk_dcim(*pair.afc, "/DCIM", cancel_event, true);
        while (auto entry = walk.next()) {
            ++total_seen;
            // Taken before the current file is judged: the line logged at file 100 gives the
            // selection among the first 99, while the statistics callback further down includes
            // file 100.
            const std::int64_t selected_so_far = scan_counts.total;
            if (total_seen % 100 == 0) {
                log("Scanning: " + format_count(total_seen) + " media files found, " + format_count(selected_so_far) +
                    " selected so far.");
            }
            const photo_catalog::FileInfo stat = to_file_info(*entry->stat);
            if (has_date_filter) {
                const std::string_view name = photo_catalog::final_component(entry->path);
                // These are the two date sources that matches uses, in the same order, so a file
                // counted here cannot pass the date filter.
                if (!_guess_ym_from_name(name).first && !_file_date(&stat).first) ++unknown_dates;
            }
            // A _MediaFilter also gets the file information for its date test; a plain predicate
            // sees the path alone.
            const bool selected = media_filter  ? media_filter->matches(entry->path, &stat)
                                  : path_filter ? (*path_filter)(entry->path)
                                                : true;
            if (selected) {
                if (options.include_metadata) {
                    items.push_back(MediaItem::from_stat(entry->path, entry->size, &stat));
                } else {
                    pairs.emplace_back(entry->path, entry->size);
                }
                total_bytes = saturating_add(total_bytes, entry->size);
                ++scan_counts.total;
                // Whatever is not a photo counts as a video, so photos and videos together grow in
                // step with the total.
                if (_is_photo(entry->path)) {
                    ++scan_counts.photos;
                } else {
                    ++scan_counts.videos;
                }
            }
            // The callback gets a copy, so it cannot alter the running counts. It is due at every
            // hundredth file seen, even if that file was not selected.
            if (total_seen % 100 == 0) _safe(options.stats_callback, ScanCounts(scan_counts), total_bytes);
        }
        _check_cancel(cancel_event);
    });

    // Only a date filter raises this count, so scans without one never log the line.
    if (unknown_dates != 0) {
        log(format_count(unknown_dates) + " media files had no usable date and were excluded by the date filter.");
    }
    log("Scan finished: " + format_count(scan_counts.total) + " selected from " + format_count(total_seen) +
        " media files.");
    // The loop reports only at multiples of 100, so this call delivers the remainder: after 250
    // files the last report was at 200.
    _safe(options.stats_callback, scan_counts, total_bytes);
    _safe(options.progress_callback, 100.0);
    scan_result result{std::move(info), {}, scan_counts};
    // The list is assigned even when nothing was selected, so the kind of list in the result
    // depends on include_metadata alone.
    if (options.include_metadata) {
        result.items = std::move(items);
    } else {
        result.items = std::move(pairs);
    }
    return result;
}

}  // namespace ky::dcim_scan
