// The page's destination choice and setting changes, with what follows from each: the title bar
// for the theme, a new saved-state check for the settings that change where or how files land.
// Both run on the page call's thread and take no lock of their own; the settings store applies
// one change at a time.
#include <array>
#include <string_view>

#include "webdesk/dest_info.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

// The settings on which the items already on the PC depend.
constexpr std::array<std::string_view, 4> RECHECK{"flatten", "heic", "delete_heic", "dest"};

bool rechecks(const std::string& name) {
    for (const std::string_view key : RECHECK)
        if (key == name) return true;
    return false;
}

}  // namespace

Value WebDesk::choose_folder() {
    const std::string initial = _existing(settings["dest"].get<std::string>()).string();
    // Without a window there is no dialog: as if cancelled.
    const std::shared_ptr<WindowHost> host = window.load();
    const std::vector<std::string> chosen = host ? host->folder_dialog(initial) : std::vector<std::string>{};
    // Stored as the page would store it: the old check outdated, one new check started.
    if (!chosen.empty() && !chosen.front().empty()) set_setting("dest", chosen.front());
    return dest_info();
}

Value WebDesk::set_setting(const std::string& name, const Value& value) {
    const Value stored = settings.set(name, value);
    if (name == "theme") _style_title_bar(stored == "dark");
    // A check started before the new destination was stored must not store its result.
    if (name == "dest") _outdate_saved();
    if (rechecks(name)) _refresh_saved();
    return stored;
}

void WebDesk::_style_title_bar(bool dark) {
    const std::shared_ptr<WindowHost> host = window.load();
    if (host) host->style_title_bar(dark);
}

}  // namespace ky::webdesk
