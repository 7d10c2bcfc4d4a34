// The Tk side of the event channel: the pump tick and the handlers the window runs for each kind
// of event its workers post.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <type_traits>

#include "classic/app_window.h"
#include "classic/device_identity.h"
#include "classic/human_size.h"
#include "classic/library_texts.h"
#include "media/media_names.h"
#include "platform/tk/timers.h"

namespace ky::classic {
namespace {

constexpr int pump_period_ms = 50;
constexpr int queued_per_tick = 150;
// The Activity log keeps under this many text lines by dropping the oldest in one block.
constexpr long log_line_limit = 1200;
constexpr int log_lines_dropped = 200;

std::string count_text(std::int64_t count) { return dcim_scan::format_count(count); }

// From the last dot of the file name on, so a name that is only ".mov" counts too.
bool is_video_name(const std::string& path) {
    const std::string name = file_name(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot);
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return dcim_scan::VIDEO_EXT.contains(extension);
}

std::int64_t count_of(const std::map<std::string, std::int64_t>& totals, const std::string& key) {
    const auto found = totals.find(key);
    return found == totals.end() ? 0 : found->second;
}

}  // namespace

void AppWindow::_pump_events() {
    // Re-armed before any handler runs: a handler that throws ends this tick, never the pump.
    tk::after(interp_, pump_period_ms, [this] { _pump_events(); });
    for (const WindowEvent& event : _events->take_latest()) _handle_event(event);
    for (int handled = 0; handled < queued_per_tick; ++handled) {
        std::optional<WindowEvent> event = _events->take_queued();
        if (!event) break;
        _handle_event(*event);
    }
}

void AppWindow::_handle_event(const WindowEvent& event) {
    namespace ev = window_events;
    std::visit(
        [this](const auto& e) {
            using Kind = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Kind, ev::Log>) {
                write_log_line(e);
            } else if constexpr (std::is_same_v<Kind, ev::Progress>) {
                if (_state == "copying" || _state == "paused") show_progress(e);
            } else if constexpr (std::is_same_v<Kind, ev::Stats>) {
                if (_state == "copying" || _state == "paused") show_transfer_stats(e);
            } else if constexpr (std::is_same_v<Kind, ev::ScanDone>) {
                _scan_finished(e);
            } else if constexpr (std::is_same_v<Kind, ev::ScanStats>) {
                if (_state == "scanning") show_scan_stats(e);
            } else if constexpr (std::is_same_v<Kind, ev::Thumbnail>) {
                show_thumbnail(e);
            } else if constexpr (std::is_same_v<Kind, ev::SavedPhoto>) {
                remember_saved_photo(e);
                if (e.warning) {
                    _add_issue_row(file_name(e.remote_path), *e.warning);
                    ++_saved_without_jpeg;
                }
            } else if constexpr (std::is_same_v<Kind, ev::Lightbox>) {
                // A result for an earlier request, or for a closed preview, is stale.
                if (_photo_dialog && e.token == _photo_token) _photo_dialog->show_result(e.image, e.error);
            } else if constexpr (std::is_same_v<Kind, ev::PreviewRender>) {
                if (_photo_dialog) _photo_dialog->show_render(e.token, e.image, e.ratio);
            } else if constexpr (std::is_same_v<Kind, ev::TransferStarted>) {
                transfer_started();
            } else if constexpr (std::is_same_v<Kind, ev::TransferDone>) {
                _transfer_finished(e);
            } else if constexpr (std::is_same_v<Kind, ev::PresenceProbe>) {
                _presence_probe_changed(e.generation, e.present);
            } else if constexpr (std::is_same_v<Kind, ev::DeviceSeen>) {
                _device_seen(e.device);
            } else if constexpr (std::is_same_v<Kind, ev::Failed>) {
                add_failed_row(e);
            } else if constexpr (std::is_same_v<Kind, ev::FailedFiles>) {
                for (const ev::Failed& failed : e.files) add_failed_row(failed);
            }
        },
        event);
}

void AppWindow::add_failed_row(const window_events::Failed& failed) {
    _failed_rows[failed.remote].push_back(_add_issue_row(file_name(failed.remote), failed.reason));
}

void AppWindow::write_log_line(const window_events::Log& line) {
    // The time the line is shown, on this thread: what the user sees happen.
    const std::chrono::local_seconds now = services_.local_now();
    const std::chrono::hh_mm_ss clock{now - std::chrono::floor<std::chrono::days>(now)};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    interp_.call({log, "configure", "-state", "normal"});
    interp_.call({log, "insert", "end", std::string(stamp) + line.message + "\n", line.tag});
    const std::string end = interp_.call({log, "index", "end-1c"}).text();
    const long lines = std::stol(end.substr(0, end.find('.')));
    if (lines > log_line_limit) interp_.call({log, "delete", "1.0", std::to_string(log_lines_dropped + 1) + ".0"});
    interp_.call({log, "see", "end"});
    interp_.call({log, "configure", "-state", "disabled"});
}

void AppWindow::show_progress(const window_events::Progress& report) {
    const double value = std::isnan(report.pct) ? 0.0 : std::clamp(report.pct, 0.0, 100.0);
    interp_.call({progress, "configure", "-value", value});
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", value);
    interp_.call({percent_label, "configure", "-text", text});
}

void AppWindow::show_transfer_stats(const window_events::Stats& stats) {
    const std::string saved =
        count_text(stats.files_done) + " of " + count_text(stats.files_total) + " files saved  ·  ";
    // No pace while nothing comes from the phone: the line says what the copy waits for.
    if (stats.waiting_for_phone) {
        detail_var->set(saved + "Waiting for your iPhone…");
        return;
    }
    std::string time_text = "Calculating time remaining";
    // The figures tell the time left: what is still to be read may exceed what the bytes shown
    // leave, when a dropped file is read again.
    if (stats.seconds_left && *stats.seconds_left >= 0) {
        const auto seconds = static_cast<std::int64_t>(std::min(*stats.seconds_left, 1e9));
        char text[64];
        std::snprintf(text, sizeof text, "About %lldm %02llds left", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
        time_text = text;
    }
    detail_var->set(saved + utils::human_size(stats.bytes_per_second) + "/s  ·  " + time_text);
}

void AppWindow::show_scan_stats(const window_events::ScanStats& stats) {
    _set_metrics(stats.totals, stats.size);
    detail_var->set("Still scanning… " + count_text(count_of(stats.totals, "photos")) + " photos and " +
                    count_text(count_of(stats.totals, "videos")) + " videos found so far.");
}

void AppWindow::show_thumbnail(const window_events::Thumbnail& thumbnail) {
    _thumbnail_source = thumbnail.preview;
    _thumbnail_key.reset();
    if (thumbnail.preview) {
        _render_thumbnail();
    } else {
        interp_.call({thumbnail_label, "configure", "-image", "", "-text", is_video_name(thumbnail.path) ? "▶" : "▧"});
        _thumbnail_image.reset();
    }
    interp_.call({thumbnail_name, "configure", "-text", file_name(thumbnail.path)});
}

void AppWindow::remember_saved_photo(const window_events::SavedPhoto& saved) {
    if (!last_device_info) return;
    const std::string scanned = device_identity(*last_device_info);
    if (scanned.empty() || saved.device_id != scanned) return;
    _saved_previews[saved.remote_path] = saved.local_path;
}

void AppWindow::transfer_started() {
    // A Stop pressed while the controller was being made stands.
    if (_state == "stopping") return;
    _state = "copying";
    interp_.call({status_label, "configure", "-text", "Saving your memories…"});
    _refresh_controls();
}

}  // namespace ky::classic
