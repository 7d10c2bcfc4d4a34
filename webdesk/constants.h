#pragma once
// The constants of the new interface: where its files are, the setting defaults, the busy phases
// and the timings of automatic backup and reconnection. Folders and defaults are worked out once,
// on first use, and stay for the process; each may throw ky::Error when the user's home folder
// or the program's own file cannot be found.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "app/resource_folder.h"
#include "core/resource_folder.h"

namespace ky::webdesk {

using Value = nlohmann::ordered_json;

// The 15 settings with their defaults, in the order the settings file keeps them.
const Value& DEFAULTS();

// The resource folder (core/resource_folder.h).
using resources::ROOT;
// ROOT / "webui": the page's files.
const std::filesystem::path& WEBUI();
// The per-user data folder (data_paths::app_data()): settings.json, thumbs, webview.
const std::filesystem::path& APP_DATA();
// The file:// address of the help page, ui_assets/help.html in the resource folder.
using resources::HELP_URL;

// The shell path of Apple's Apple Devices app. No such app exists on Linux, so opening it fails
// and the caller falls back to the setup guide.
inline constexpr const char* APPLE_DEVICES_APP = "shell:AppsFolder\\AppleInc.AppleDevices_nzyj5cx40ttqa!App";

// The phases during which a scan or an installer start is refused.
inline constexpr std::array<std::string_view, 5> BUSY{"scanning", "preparing", "copying", "paused",
                                                      "stopping"};
bool is_busy(std::string_view phase);
// The phases of a transfer from its start to its result: closing asks first, and the destination
// stays as the run found it.
inline constexpr std::array<std::string_view, 4> TRANSFER_PHASES{"preparing", "copying", "paused",
                                                                 "stopping"};
bool is_transfer_phase(std::string_view phase);

// The countdown before an automatic backup starts while the window is visible.
inline constexpr std::chrono::seconds AUTO_DELAY{6};
// How often the automatic-backup timer rescans a connected phone quietly.
inline constexpr std::chrono::seconds AUTO_RECHECK{1800};
// The absence after which a returning phone is rescanned quietly.
inline constexpr std::chrono::seconds REFRESH_AFTER{120};
// How long closing waits for a running transfer to stop safely (its files published or removed,
// its checkpoint and receipt closed) before the window closes all the same. Stopping takes well
// under a second as a rule; the limit covers a slow disk finishing the sync of a large copy.
inline constexpr std::chrono::seconds SAFE_STOP_LIMIT{60};
// When the window's page ends this many times within PAGE_ENDS_WITHIN, it is not loaded again by
// itself: a page that keeps ending would otherwise keep the machine busy with new web processes.
inline constexpr int PAGE_ENDS_LIMIT = 3;
inline constexpr std::chrono::seconds PAGE_ENDS_WITHIN{60};

// The logger of the new interface, "webdesk".
std::shared_ptr<spdlog::logger> log();

// The pieces of the constants above, apart for tests.
using ::ky::_resource_root;
// The defaults with `dest` under `home`.
Value _defaults(const std::filesystem::path& home);
using resources::_file_url;

}  // namespace ky::webdesk
