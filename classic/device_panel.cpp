// The scanned phone as the window shows it: its connection line from the presence reports, the
// metric cards, the storage text and bar, and the latest saved photo.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "classic/app_window.h"
#include "classic/human_size.h"
#include "previews/fit_rule.h"
#include "previews/resample.h"

namespace ky::classic {
namespace {

constexpr const char* connected_colour = "#4ade80";
constexpr const char* warning_colour = "#976014";
// One colour for each quarter of the bar; the loop and divisions in _draw_storage count on exactly
// four entries.
constexpr const char* segment_colours[] = {"#30b98e", "#46a5e4", "#8980d6", "#d79f5b"};
constexpr std::size_t shown_name_length = 18;  // code points

// The first `count` code points of UTF-8 text (Tcl would count an emoji as two characters).
std::string first_code_points(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    // Each round takes one lead byte and then the continuation bytes after it (10xxxxxx), so the
    // cut never splits a character: with count 1, "é" (C3 A9) gives end = 2.
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

// Decimal gigabytes, 10^9 bytes each and not 2^30: 128000000000 gives "128.0".
std::string gigabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

void AppWindow::_presence_probe_changed(long generation, std::optional<bool> present) {
    // A report for a phone no longer watched, or after the scan was dropped, is late.
    if (_closing || generation != _presence_generation || !last_device_info) return;
    // No value means the connection is in doubt. The device record is kept, so a later true report
    // can restore the connected line without a new scan.
    if (!present) {
        _device_unavailable = true;
        interp_.call({device_label, "configure", "-text", "●  Checking connection…", "-foreground", warning_colour});
        _refresh_controls();
        return;
    }
    if (*present) {
        _device_unavailable = false;
        show_device_connected();
        _refresh_controls();
        return;
    }
    _device_unavailable = true;
    _close_lightbox(true);
    // Takes over the generation that clear() returns; reports carrying any other number are then
    // dropped by the check at the top.
    if (_presence) _presence_generation = _presence->clear();
    release_device();
    // From here on further presence reports return early, so the loss is handled once for each
    // scanned phone.
    last_device_info.reset();
    _retry_settings.reset();
    _forget_library();
    _set_metrics({}, 0);
    _storage_fraction = 0.0;
    storage_var->set("Connect your device\nto see its storage");
    device_detail_var->set("Device disconnected");
    _draw_storage();
    interp_.call({preview_caption, "configure", "-text", "Device disconnected · Scan again after reconnecting."});
    interp_.call({device_label, "configure", "-text", "●  Device disconnected", "-foreground", warning_colour});
    // A running job is ended through _on_stop, which is left to deal with the state and status
    // line; going straight to idle is for when nothing runs.
    if (_busy()) {
        _on_stop();
    } else {
        _state = "idle";
        interp_.call({status_label, "configure", "-text", "Your device was disconnected."});
        detail_var->set("Reconnect, unlock your device, and scan again. Saved files and recovery records are safe.");
    }
    _append_log("The scanned device connection was lost. Reconnect and scan again; saved files are kept.");
    _refresh_controls();
}

// Needs last_device_info to be set, since it is read unchecked; the presence handler tests it
// first.
void AppWindow::show_device_connected() {
    show_connected_line(last_device_info->Name, last_device_info->ConnectionType);
}

// An empty name is shown as "iPhone", and every connection type other than "Network" reads as USB.
void AppWindow::show_connected_line(const std::string& name, const std::string& connection_type) {
    const std::string shown = name.empty() ? "iPhone" : name;
    const std::string link = connection_type == "Network" ? "Wi-Fi" : "USB";
    interp_.call({device_label, "configure", "-text",
                  "●  " + first_code_points(shown, shown_name_length) + " · " + link + " · Connected",
                  "-foreground", connected_colour});
}

// A missing key counts as zero, so an empty map with size 0 resets the cards. metric_values must
// already hold three labels, because at() throws otherwise.
void AppWindow::_set_metrics(const std::map<std::string, std::int64_t>& totals, std::int64_t size) {
    auto count = [&](const char* key) {
        const auto found = totals.find(key);
        return dcim_scan::format_count(found == totals.end() ? 0 : found->second);
    };
    interp_.call({metric_values.at(0), "configure", "-text", count("photos")});
    interp_.call({metric_values.at(1), "configure", "-text", count("videos")});
    interp_.call({metric_values.at(2), "configure", "-text", utils::human_size(static_cast<double>(size))});
}

void AppWindow::_update_device_storage(const dcim_scan::DeviceInfo& info) {
    const dcim_scan::StorageRecord storage = info.storage.value_or(dcim_scan::StorageRecord{});
    // Each figure falls back on its own: the total may come from the storage record while the used
    // bytes come from the separate field.
    const std::optional<std::int64_t> total = storage.total ? storage.total : info.StorageTotalBytes;
    const std::optional<std::int64_t> used = storage.used ? storage.used : info.StorageUsedBytes;
    const std::optional<std::int64_t> free = storage.avail ? storage.avail : info.StorageFreeBytes;
    // A zero total would make the division below meaningless, so it is treated like an unreported
    // one. The free figure is optional and just adds a second line.
    if (total && *total != 0 && used) {
        // Clamped because a phone may report more used than total; the bar must not run past its
        // end. 96 of 128 GB gives 0.75.
        _storage_fraction = std::clamp(static_cast<double>(*used) / static_cast<double>(*total), 0.0, 1.0);
        std::string text = gigabytes(*used) + " of " + gigabytes(*total) + " GB used";
        if (free) text += "\n" + gigabytes(*free) + " GB free";
        storage_var->set(text);
    } else {
        _storage_fraction = 0.0;
        storage_var->set("Storage not reported\nby this device");
    }
    // The scan writes an empty version when the phone did not report one.
    std::string details = "iOS " + (info.iOS.empty() ? std::string("—") : info.iOS);
    if (info.BatteryPercent) details += "  ·  " + std::to_string(*info.BatteryPercent) + "% battery";
    device_detail_var->set(details);
    _draw_storage();
}

void AppWindow::_draw_storage() {
    const int width = static_cast<int>(interp_.call({"winfo", "width", storage_canvas}).to_int());
    // The drawing depends on just these two values, so an equal pair means the bar is already
    // right and the canvas calls are skipped.
    const std::pair<int, double> key{width, _storage_fraction};
    if (_storage_key == key) return;
    _storage_key = key;
    // The rectangles are created once and afterwards only moved or hidden; their first coordinates
    // are placeholders that the loop below replaces.
    if (_storage_items.empty()) {
        for (const char* colour : segment_colours)
            _storage_items.push_back(
                interp_.call({storage_canvas, "create", "rectangle", 0, 0, 0, 8, "-fill", colour, "-outline", ""})
                    .text());
    }
    // Width 200 and fraction 0.625 give filled = 125: the first two segments are full, the third
    // runs from 100 to 125 and the fourth is hidden.
    const int filled = static_cast<int>(width * _storage_fraction);
    for (int i = 0; i < 4; ++i) {
        // Multiplying before dividing makes each segment start exactly where the previous one
        // ends, and the last one end at the full width, even when width is not a multiple of four.
        const int x0 = i * width / 4;
        const int x1 = (i + 1) * width / 4;
        const int end = std::min(x1, filled);
        const std::string& item = _storage_items[static_cast<std::size_t>(i)];
        // For a segment beyond the filled part, end lies left of x0. The maximum keeps the
        // rectangle from being drawn backwards over its neighbours.
        interp_.call({storage_canvas, "coords", item, x0, 0, std::max(end, x0), 8});
        interp_.call({storage_canvas, "itemconfigure", item, "-state", end > x0 ? "normal" : "hidden"});
    }
}

void AppWindow::_render_thumbnail() {
    if (!_thumbnail_source || _closing) return;
    const int label_width = static_cast<int>(interp_.call({"winfo", "width", thumbnail_label}).to_int());
    const int label_height = static_cast<int>(interp_.call({"winfo", "height", thumbnail_label}).to_int());
    // The box leaves a small margin in the label and stays within 24 to 166 by 24 to 112. A label
    // not laid out yet reports width 1, which would give -7 without the lower bound.
    const int width = std::max(24, std::min(166, label_width - 8));
    const int height = std::max(24, std::min(112, label_height - 4));
    // The key joins the picture's address with the box size. An address can be reused once a
    // picture is freed, which is why show_thumbnail resets the key for each new picture.
    const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(_thumbnail_source.get())) + " " +
                            std::to_string(width) + "x" + std::to_string(height);
    if (_thumbnail_key == key) return;
    const imaging::Image& source = *_thumbnail_source;
    const imaging::Size fitted = imaging::fit_within(source.width, source.height, width, height);
    std::vector<std::uint8_t> pixels = source.rgb;
    if (fitted.width != source.width || fitted.height != source.height)
        pixels = imaging::resample(source.rgb, source.width, source.height, 3, fitted.width, fitted.height);
    tk::Photo photo = tk::Photo::create(interp_);
    photo.put_rgb(fitted.width, fitted.height, pixels);
    interp_.call({thumbnail_label, "configure", "-image", photo.name(), "-text", ""});
    // The old photo is replaced only after the label has been pointed at the new one. The key
    // follows last, so a draw that throws is tried again.
    _thumbnail_image = std::move(photo);
    _thumbnail_key = key;
}

}  // namespace ky::classic
