// The transfer's start from the window: the options read into one run's settings, checked in the
// order the user meets them, and the refusals.

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "classic/app_window.h"
#include "classic/device_identity.h"
#include "classic/white_space.h"
#include "platform/tk/tcl_error.h"

namespace ky::classic {
namespace {

constexpr int fewest_connections = 1;
constexpr int most_connections = 8;

// A whole number written in decimal, a sign and surrounding white space allowed; none otherwise.
std::optional<int> whole_number(const std::string& typed) {
    const std::string text = strip_white_space(typed);
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return std::nullopt;
    long value = 0;
    for (; at < text.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
        // Anything this long is out of range anyway; stop before it could overflow.
        if (value > 1000) return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

TransferSettings AppWindow::_settings_snapshot() {
    TransferSettings settings;
    settings.dest_root = strip_white_space(dest_var->text());
    if (settings.dest_root.empty()) throw TransferOptionsError("Choose a folder to save your files.");
    // Relative to what, the user cannot see: "Photos" and "~/Pictures" are refused, not guessed.
    if (!std::filesystem::path(settings.dest_root).is_absolute())
        throw TransferOptionsError("Choose an absolute destination, such as /home/you/Pictures.");
    const std::optional<int> workers = whole_number(workers_var->text());
    if (!workers || *workers < fewest_connections || *workers > most_connections)
        throw TransferOptionsError("Choose between 1 and 8 connections.");
    settings.num_workers = *workers;
    const std::string identity = last_device_info ? device_identity(*last_device_info) : "";
    if (identity.empty()) throw TransferOptionsError("Scan your device again so we can identify it safely.");

    settings.flatten = flatten_var->to_bool();
    settings.convert_heic = heic_var->to_bool();
    // The keep-only choice counts only while conversion is on; its tick is kept either way.
    settings.delete_heic_after_convert = settings.convert_heic && delete_heic_var->to_bool();
    settings.keep_heic_original = !settings.delete_heic_after_convert;
    settings.device_id = identity;
    settings.connection_type =
        last_device_info->ConnectionType.empty() ? "USB" : last_device_info->ConnectionType;
    settings.report = manifest_var->to_bool();
    return settings;
}

void AppWindow::_on_transfer() {
    // The button is disabled in each of these cases; a late click or key says nothing.
    if (_busy() || _closing || _device_unavailable || last_scan_items.empty()) return;
    TransferSettings settings;
    try {
        settings = _settings_snapshot();
    } catch (const TransferOptionsError& refused) {
        services_.show_error(interp_, "Check transfer options", refused.what());
        return;
    } catch (const tk::TclError& unreadable) {
        services_.show_error(interp_, "Check transfer options", unreadable.what());
        return;
    }
    _start_transfer(last_scan_items, std::move(settings));
}

}  // namespace ky::classic
