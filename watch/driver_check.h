#pragma once
// Whether the PC has what an iPhone connection needs (on Linux: usbmuxd and libimobiledevice,
// registered with udev or systemd), with the evidence, and the way to the setup guide. Advisory
// only: callers choose their help text by it and never refuse work. Every probe runs on the
// calling thread, reads files below a root folder and starts no process; no state is kept.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace ky::driver_check {

// Key order as built: platform, registry_hit, files_hit, store_registry_hint, the inventory's
// keys, status, override_simulated_no_apple, override_simulated_apple, advisory_only.
using Record = nlohmann::ordered_json;
// Opens an address with the user's default application; true when that worked.
using UriOpener = std::function<bool(const std::string& uri)>;

// The setup guide: the "connect" section of the program's own help page.
const std::string& APPLE_DEVICES_HELP_URL();

struct CheckOptions {
    std::filesystem::path root = "/";  // every probed path lies below it
};

// (detected, AppleSupportDetails); logs "Apple connection support: ..." at INFO on "driver_check".
std::pair<bool, Record> sanity_check_with_details(const CheckOptions& options = {});
bool sanity_check_apple_drivers(const CheckOptions& options = {});

// Opens APPLE_DEVICES_HELP_URL; true when it could be opened. `open`: none means GIO's launch.
bool open_apple_devices_download(const UriOpener& open = {});
bool open_itunes_download(const UriOpener& open = {});
// Logs that it opens the setup guidance, opens it and returns false: it installs nothing.
bool install_bundled_drivers(const UriOpener& open = {});

// The log line's text for a details record.
std::string _log_text(const Record& details);

// The probes, each reading below `root`.
// usbmuxd registered with the system: its udev rule or its systemd unit is a regular file.
bool _registry_has_amds(const std::filesystem::path& root);
// The usbmuxd daemon is a regular file.
bool _common_driver_files_present(const std::filesystem::path& root);
// A phone was paired on this PC: the pairing-record folder exists.
bool _store_registry_hint(const std::filesystem::path& root);
// {packages, processes, package_error, process_error[, probe_error]}: the installed packages
// (from dpkg's status file) and whether usbmuxd runs.
Record _store_and_process_evidence(const std::filesystem::path& root);

}  // namespace ky::driver_check
