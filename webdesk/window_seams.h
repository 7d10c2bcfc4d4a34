#pragma once
// The slots of the window's neighbours: the tray icon, the update client, start at login and
// opening things with the desktop's default application. Real by default; tests fill them with
// fakes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/launch_at_login.h"
#include "app/desktop/tray.h"
#include "launcher/updates.h"
#include "platform/shell_open.h"

namespace ky::webdesk {

class TrayIcon;  // neighbours.h

using TrayMaker = std::function<std::shared_ptr<TrayIcon>(
    const std::filesystem::path& icon, std::vector<desktop::TrayItem> items, std::function<void()> default_action)>;
std::shared_ptr<TrayIcon> real_tray(const std::filesystem::path& icon, std::vector<desktop::TrayItem> items,
                                    std::function<void()> default_action);

// The update client, as ky::updates offers it. Each call runs to its end on the caller's thread
// and throws a sentence for the user.
struct UpdateClient {
    // The offered release newer than `current`, or none.
    std::function<std::optional<updates::Update>(const std::string& product, const std::string& current,
                                                 const std::string& agent)>
        check = [](const std::string& product, const std::string& current, const std::string& agent) {
            return updates::check(product, current, agent);
        };
    // The verified installer; `progress` after each chunk.
    std::function<std::filesystem::path(const updates::Update& update, const std::string& agent,
                                        std::function<void(std::int64_t received, std::int64_t total)> progress)>
        download = [](const updates::Update& update, const std::string& agent,
                      std::function<void(std::int64_t, std::int64_t)> progress) {
            updates::DownloadOptions options;
            options.progress = std::move(progress);
            return updates::download(update, agent, options);
        };
    // Starts the installer and does not wait for it; throws ky::OsError when it cannot.
    std::function<void(const std::filesystem::path& installer)> launch = updates::launch;
};

// A desktop notification with the program's name and the information icon; throws ky::Error when
// the session has no notification service or it refuses.
void real_desktop_notice(const std::string& title, const std::string& text);

// The driver check's setup guide for an iPhone connection, in the default browser; true when it
// opened.
bool real_open_apple_devices_download();

struct WindowSeams {
    TrayMaker make_tray = real_tray;
    // A notification without the tray icon, for a desktop that shows none.
    std::function<void(const std::string& title, const std::string& text)> desktop_notice = real_desktop_notice;
    UpdateClient updates;
    // Writes or removes the autostart entry and answers whether it is there now; throws OsError.
    std::function<bool(bool enabled)> set_launch_at_login = desktop::set_launch_at_login;
    // Opens an address with the default application of its type; throws when nothing opens it.
    std::function<void(const std::string& uri)> launch_uri = platform::launch_uri;
    std::function<bool()> open_apple_devices_download = real_open_apple_devices_download;
};

}  // namespace ky::webdesk
