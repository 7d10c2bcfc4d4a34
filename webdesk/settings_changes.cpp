// The page's destination choice and setting changes, with what follows from each: the title bar
// for the theme, a new saved-state check for the settings that change where or how files land.
// Both run on the page call's thread; the settings store applies one change at a time. A new
// destination is refused while a transfer runs: the run, its result, its "Open folder" and the
// saved-state check after it all name the folder it started with.
#include <array>
#include <string_view>

#include "core/error.h"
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

constexpr const char* DEST_DURING_TRANSFER = "You can choose another folder when this copy has finished.";

}  // namespace

Value WebDesk::choose_folder() {
    {
        // No dialog for a choice that would be refused; set_setting decides again afterwards,
        // since a run may start while the dialog is open.
        std::lock_guard lock(_lock);
        if (is_transfer_phase(phase)) throw Error(DEST_DURING_TRANSFER);
    }
    const std::string initial = _existing(settings["dest"].get<std::string>()).string();
    // Without a window there is no dialog: as if cancelled.
    const std::shared_ptr<WindowHost> host = window.load();
    const std::vector<std::string> chosen = host ? host->folder_dialog(initial) : std::vector<std::string>{};
    if (chosen.empty() || chosen.front().empty()) return dest_info();
    // Stored as the page would store it: the old check outdated, one new check started.
    set_setting("dest", chosen.front());
    // The page that asked may have been replaced while the chooser was open (its web process
    // ended): every page hears of the new destination, not only the call's answer.
    Value dest = dest_info();
    emit("dest", dest, EmitMode::latest);
    return dest;
}

Value WebDesk::set_setting(const std::string& name, const Value& value) {
    Value stored;
    if (name == "dest") {
        // The phase test and the store are one step under the state lock, as a transfer's start
        // and its copy of the settings are: a run never starts between them.
        std::lock_guard lock(_lock);
        if (is_transfer_phase(phase)) throw Error(DEST_DURING_TRANSFER);
        stored = settings.set(name, value);
    } else {
        stored = settings.set(name, value);
    }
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
