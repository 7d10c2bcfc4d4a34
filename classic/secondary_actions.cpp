// The window's secondary buttons: choosing the destination, opening the destination, the last
// receipt and the diagnostic log with the desktop's default application, and the details of one
// "Needs attention" row.

#include <filesystem>
#include <system_error>

#include "classic/app_window.h"
#include "classic/white_space.h"
#include "core/control_characters.h"
#include "platform/shell_open.h"

namespace ky::classic {
namespace {

constexpr const char* OPEN_FAILED_TITLE = "Couldn’t open this location";
constexpr const char* NOT_THERE_YET = "This location does not exist yet. Complete a transfer first.";

}  // namespace

void AppWindow::_on_browse() {
    if (_busy() || _closing) return;
    const std::optional<std::string> chosen =
        services_.choose_folder(interp_, "Choose where your memories will live");
    // Kept as the chooser returned it; a cancelled chooser leaves the earlier choice.
    if (chosen && !chosen->empty()) dest_var->set(*chosen);
}

void AppWindow::_open_path(const std::optional<std::filesystem::path>& path) {
    std::error_code unreadable;  // a path that cannot even be looked at counts as not there
    if (!path || path->empty() || !std::filesystem::exists(*path, unreadable)) {
        services_.show_error(interp_, OPEN_FAILED_TITLE, NOT_THERE_YET);
        return;
    }
    try {
        services_.open_path(*path);
    } catch (const platform::LaunchRefused& refused) {
        services_.show_error(interp_, OPEN_FAILED_TITLE, refused.gio_message());
    }
}

void AppWindow::_open_destination() {
    _open_path(std::filesystem::path(strip_white_space(dest_var->text())));
}

void AppWindow::_open_manifest() {
    _open_path(_manifest_path);
}

void AppWindow::_open_log() {
    // Asked at the click: logging may have moved to its fallback since the window opened.
    const std::optional<std::filesystem::path> log_path = services_.get_log_path();
    if (log_path && !log_path->empty()) {
        _open_path(log_path);
        return;
    }
    services_.show_info(interp_, "Diagnostic log",
                        "A log file is not available. You can review this session in the Activity tab.");
}

std::string AppWindow::_add_issue_row(const std::string& name, const std::string& error) {
    // Never asks the list for its rows: a run that fails every queued file of a large library
    // adds tens of thousands, and a listing before each would make that quadratic. What the
    // window knows of the rows is kept here, in step with every change it makes to the list.
    // Each row one line, as in the library; the details box shows the pair as it came.
    const std::string row =
        interp_.call({issues_tv, "insert", "", "end", "-values",
                      tk::Obj::list({escape_control_characters(name), escape_control_characters(error)})})
            .text();
    _issue_rows.insert_or_assign(row, std::pair{name, error});
    return row;
}

void AppWindow::_clear_issue_rows() {
    interp_.call({issues_tv, "delete", interp_.call({issues_tv, "children", ""})});
    _issue_rows.clear();
    _failed_rows.clear();
}

void AppWindow::_show_issue_details() {
    const std::vector<tk::Obj> selected = interp_.call({issues_tv, "selection"}).elements();
    if (selected.empty()) return;
    const std::string row = selected.front().text();
    std::pair<std::string, std::string> details;
    if (const auto found = _issue_rows.find(row); found != _issue_rows.end()) {
        details = found->second;
    } else {
        // A row added straight to the list: its values are the pair.
        const std::vector<tk::Obj> values = interp_.call({issues_tv, "item", row, "-values"}).elements();
        if (!values.empty()) details.first = values[0].text();
        if (values.size() > 1) details.second = values[1].text();
    }
    services_.show_info(interp_, details.first, details.second);
}

}  // namespace ky::classic
