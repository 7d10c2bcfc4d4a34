// Scans of the phone for the new interface and the library the page shows.
#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "core/thread.h"
#include "device/device_faults.h"
#include "webdesk/record_text.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

// "YYYY-MM-DD", or "" for an item without a date.
std::string iso_date(const MediaItem& item) {
    if (!item.file_date()) return "";
    const auto& date = *item.file_date();
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// The folder column: the path before its last "/", without a leading "/DCIM/" and without "/"
// at either end ("DCIM" for a file directly in /DCIM).
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    if (folder.starts_with("/DCIM/")) folder.erase(0, 6);
    const std::size_t first = folder.find_first_not_of('/');
    if (first == std::string::npos) return "";
    return folder.substr(first, folder.find_last_not_of('/') - first + 1);
}

Value storage_record(const dcim_scan::DeviceInfo& info) {
    Value storage = Value::object();
    if (!info.storage) return storage;
    const dcim_scan::StorageRecord& record = *info.storage;
    if (record.total) storage["total"] = *record.total;
    if (record.avail) storage["avail"] = *record.avail;
    if (record.used) storage["used"] = *record.used;
    if (record.percent_used) storage["percent_used"] = *record.percent_used;
    if (record.data_total) storage["data_total"] = *record.data_total;
    if (record.sys_total) storage["sys_total"] = *record.sys_total;
    return storage;
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const dcim_scan::ScanCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace

Value WebDesk::scan(bool quiet) {
    Value record = Value::object();
    DeviceTarget target;
    dcim_scan::CancelEvent scan_cancel = std::make_shared<Event>();
    bool effective_quiet = false;
    std::uint64_t look = 0;
    {
        std::lock_guard lock(_lock);
        if (is_busy(phase) || refreshing) return Value{{"ok", false}, {"message", "Kestrelyn is busy."}};
        if (const auto found = device.find("device"); found != device.end() && found->is_object())
            record = *found;
        if (field_text(device, "state") != READY || field_text(record, "udid").empty())
            return Value{{"ok", false}, {"message", "Connect your iPhone first."}};
        // A quiet request without a library runs as a normal scan.
        effective_quiet = quiet && !library.empty();
        target = {field_text(record, "udid"), field_text(record, "transport")};
        cancel = scan_cancel;
        look = ++_looks_begun;
        if (effective_quiet) {
            refreshing = true;
        } else {
            phase = "scanning";  // its event follows once the library is cleared, if still so
        }
    }
    monitor->hold(target.first, target.second);
    if (effective_quiet) {
        emit("refreshing", true);
    } else {
        _clear_library();
        _post_phase_if_current(Value{{"phase", "scanning"}, {"device", record}});
    }
    start_thread("device-scan", [self = shared_from_this(), target, record, scan_cancel, effective_quiet, look] {
        self->_scan_worker(target, record, scan_cancel, effective_quiet, look);
    });
    return Value{{"ok", true}};
}

void WebDesk::cancel_scan() {
    dcim_scan::CancelEvent running;
    {
        // The field itself changes under the lock; setting the event needs none.
        std::lock_guard lock(_lock);
        running = cancel;
    }
    if (running) running->set();
}

void WebDesk::_scan_worker(const DeviceTarget& target, const Value& device_record,
                           const dcim_scan::CancelEvent& cancel_event, bool quiet, std::uint64_t look) {
    Library stored;
    std::uint64_t generation = 0;  // of the stored library
    dcim_scan::ScanCounts counts;
    Value storage;
    std::string phase_now;
    bool was_offline = false;
    // Everything up to storing the library counts as the scan: a failure there ends it as a
    // failed scan, so the phase never stays "scanning" and no library is stored unannounced.
    try {
        dcim_scan::ScanOptions options;
        options.log_callback = [this](const std::string& line) { _log(line); };
        if (!quiet) {
            options.stats_callback = [this](const dcim_scan::ScanCounts& seen, std::int64_t bytes) {
                emit("scan", Value{{"photos", seen.photos}, {"videos", seen.videos}, {"bytes", bytes}},
                     EmitMode::latest);
            };
            options.status_callback = [this](const std::string& kind, const std::string& text, int attempt) {
                emit("scan_wait", Value{{"kind", kind}, {"message", text}, {"attempt", attempt}},
                     EmitMode::latest);
            };
        }
        options.cancel_event = cancel_event;
        options.include_metadata = true;
        options.device = target;
        dcim_scan::scan_result result = neighbours.scan_media(options);

        std::vector<MediaItem> items = std::get<std::vector<MediaItem>>(std::move(result.items));
        // Newest first by (date text, path); undated items last.
        std::stable_sort(items.begin(), items.end(), [](const MediaItem& a, const MediaItem& b) {
            const std::string date_a = iso_date(a);
            const std::string date_b = iso_date(b);
            if (date_a != date_b) return date_a > date_b;
            return a.path() > b.path();
        });
        std::map<std::string, std::int64_t> path_ids;
        for (std::size_t index = 0; index < items.size(); ++index) {
            stored.emplace(static_cast<std::int64_t>(index), items[index]);
            path_ids[items[index].path()] = static_cast<std::int64_t>(index);
        }
        const std::string& scanned_name = result.device_info.Name;
        LibraryDevice phone{target.first, target.second,
                            scanned_name.empty() ? field_text(device_record, "name") : scanned_name};
        counts = result.scan_counts;
        storage = storage_record(result.device_info);
        {
            std::lock_guard lock(_lock);
            library = stored;
            _path_ids = std::move(path_ids);
            library_device = std::move(phone);
            _begin_library_generation();
            generation = _library_generation;
            _library_look = look;
            was_offline = offline.has_value();
            offline.reset();
            offline_since.reset();
            refreshing = false;
            // A quiet scan leaves "library" and "done" as they are; a normal one ends its own
            // "scanning" and no phase another thread has set since.
            if (phase == (quiet ? "idle" : "scanning")) {
                phase = "library";
                phase_now = phase;
            }
        }
    } catch (const std::exception&) {
        const std::exception_ptr error = std::current_exception();
        const bool cancelled = is_cancellation(error);
        if (!cancelled) log_exception(*log(), spdlog::level::err, "Device scan failed", error);
        if (quiet) {
            {
                std::lock_guard lock(_lock);
                refreshing = false;
            }
            emit("refreshing", false);
            _backup_look_failed();
            return;
        }
        if (!cancelled) {
            std::lock_guard lock(_lock);
            scan_failed_for = target.first;
        }
        monitor->release();
        if (cancelled) {
            _move_phase({"scanning"}, "idle");
        } else {
            _move_phase({"scanning"}, "idle",
                        Value{{"error", error_text(error)}, {"kind", device_faults::classify(error)}});
        }
        _backup_look_failed();
        return;
    }

    // The library is stored: the page hears of it whatever a neighbour does now.
    const auto guarded = [](const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception&) {
            log_exception(*log(), spdlog::level::err, "Device scan failed", std::current_exception());
        }
    };
    // The page shows the offline mark over whatever library it holds: the mark ends here, so
    // the page hears it before the new library arrives.
    if (was_offline) emit("offline", false);
    guarded([&] { thumbs->set_library(target, stored, generation); });
    const auto count = static_cast<std::int64_t>(stored.size());
    _log(std::string("Library ") + (quiet ? "refreshed" : "ready") + ": " + dcim_scan::format_count(count) +
         " photos and videos.");
    emit("library_ready", Value{{"count", count},
                                {"photos", counts.photos},
                                {"videos", counts.videos},
                                {"storage", storage},
                                {"quiet", quiet}});
    if (quiet) {
        emit("refreshing", false);
    } else if (!phase_now.empty()) {
        // After "library_ready", in a hold that finds the phase still as stored: a transfer started
        // or a phone changed meanwhile has posted its own phase, which must stay the page's last.
        _post_phase_if_current(Value{{"phase", phase_now}});
    }
    // A "Back up now" pressed during this look, which may have read the folders before a photo was
    // taken, is answered by the next. That look starts before this library's check, so the check
    // finds a look under way, or a library read over, and leaves the backup to the next look's.
    bool look_again = false;
    {
        std::lock_guard lock(_lock);
        look_again = _backup_waits_after(look);
    }
    if (look_again) guarded([&] { _look_for_backup(); });
    guarded([&] { _refresh_saved(/*trigger_auto=*/true, generation); });
}

Value WebDesk::library_payload() {
    std::lock_guard lock(_lock);
    Value rows = Value::array();
    for (const auto& [id, item] : library) {
        const std::string& path = item.path();
        const std::size_t slash = path.rfind('/');
        rows.push_back(Value::array({id, slash == std::string::npos ? path : path.substr(slash + 1),
                                     folder_of(path), item.size(), iso_date(item), item.is_photo() ? 0 : 1}));
    }
    Value phone = nullptr;
    if (library_device)
        phone = Value{{"udid", library_device->udid},
                      {"transport", library_device->transport},
                      {"name", library_device->name}};
    return Value{{"items", rows},
                 {"saved", Value(saved)},
                 {"savedVersion", _saved_version},
                 {"generation", _library_generation},
                 {"device", phone}};
}

}  // namespace ky::webdesk
