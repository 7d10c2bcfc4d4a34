// The library browser's interactive side: clicks, keys and buttons on the tree change the choice
// held by the catalog (by phone path, so it survives every rendering), and every change refreshes
// the check images, the counters, the captions and the pairs a transfer copies.

#include <set>

#include "classic/app_window.h"
#include "classic/human_size.h"
#include "classic/library_texts.h"
#include "media/media_scan.h"

namespace ky::classic {

using tk::Obj;

namespace {

// A Tk command's answer as text.
std::string answer(tk::Interpreter& interp, std::initializer_list<Obj> words) {
    return interp.call(words).text();
}

}  // namespace

// Runs at each release of the left button. A click anywhere on a "more" row loads the next page of
// the month above it; on other rows only a click on the check image changes the choice.
void AppWindow::_library_click(int x, int y) {
    const std::string row = answer(interp_, {files_tv, "identify", "row", x, y});
    if (row.ends_with("-more")) {
        _load_group(answer(interp_, {files_tv, "parent", row}));
        return;
    }
    if (answer(interp_, {files_tv, "identify", "element", x, y}).ends_with("image"))
        _toggle_library_rows({row});
}

// Serves both Return, which comes without an event and uses the focused row, and the double click,
// which uses the row under the pointer.
tk::Flow AppWindow::_library_enter(std::optional<PointerEvent> event) {
    std::string row = answer(interp_, {files_tv, "focus"});
    if (event && event->button == 1) {
        row = answer(interp_, {files_tv, "identify", "row", event->x, event->y});
        // Each release of the double click has already toggled the check box.
        if (answer(interp_, {files_tv, "identify", "element", event->x, event->y}).ends_with("image"))
            return tk::Flow::stop;
    }
    // Asking Tk for the parent of a row that is gone would be an error, so the row is checked
    // first.
    if (row.ends_with("-more") && interp_.call({files_tv, "exists", row}).to_bool()) {
        _load_group(answer(interp_, {files_tv, "parent", row}));
        return tk::Flow::stop;
    }
    const auto path = _row_paths.find(row);
    if (path == _row_paths.end()) return tk::Flow::proceed;  // Tk opens or closes a month row
    _open_lightbox(path->second);
    return tk::Flow::stop;
}

// Answers stop on every path, or Tk would also open or close the focused month.
tk::Flow AppWindow::_library_space() {
    const std::string focused = answer(interp_, {files_tv, "focus"});
    if (focused.ends_with("-more") && interp_.call({files_tv, "exists", focused}).to_bool()) {
        _load_group(answer(interp_, {files_tv, "parent", focused}));
        return tk::Flow::stop;
    }
    std::vector<std::string> rows;
    for (const Obj& row : interp_.call({files_tv, "selection"}).elements()) rows.push_back(row.text());
    // Without a selection the focused row is used. If there is none either, the empty id matches
    // no row and no path is collected.
    if (rows.empty()) rows.push_back(focused);
    _toggle_library_rows(rows);
    return tk::Flow::stop;
}

// Turns rows into phone paths and hands them to the catalog in one call. Rows that are neither a
// month nor a file, such as a "more" row, are passed over.
void AppWindow::_toggle_library_rows(const std::vector<std::string>& rows) {
    if (_busy() || _closing) return;
    std::vector<std::string> paths;
    std::set<std::string> seen;
    // A month can be selected along with files in it. A month of 3 files plus one of those files
    // gives 3 paths, not 4.
    auto add = [&](const std::string& path) {
        if (seen.insert(path).second) paths.push_back(path);
    };
    for (const std::string& row : rows) {
        // A month stands for all its visible items, even those without a row yet.
        if (const auto group = _group_items.find(row); group != _group_items.end()) {
            for (const MediaItem& item : group->second) add(item.path());
        } else if (const auto file = _row_paths.find(row); file != _row_paths.end()) {
            add(file->second);
        }
    }
    _library.toggle(paths);
    _selection_changed();
}

void AppWindow::_select_all_files() {
    if (_busy() || _closing) return;
    _library.select_all();
    _selection_changed();
}

void AppWindow::_clear_file_selection() {
    if (_busy() || _closing) return;
    // Empties the whole choice, including files that the current filter hides.
    _library.selected.clear();
    _selection_changed();
}

// Has to follow every change of the choice and every rendering: it rebuilds the pairs a transfer
// copies, then the images, texts and counters that depend on them.
void AppWindow::_selection_changed() {
    last_scan_items = _library.transfer_items();
    std::int64_t bytes = 0;
    std::int64_t photos = 0;
    for (const auto& [path, size] : last_scan_items) {
        bytes += size;
        // A path the catalog does not find is not counted as a photo, and so falls among the
        // videos, which are the pairs less the photos.
        if (const MediaItem* item = _library.item(path); item && item->is_photo()) ++photos;
    }
    for (const auto& [iid, items] : _group_items) {
        std::size_t chosen = 0;
        for (const MediaItem& item : items) chosen += _library.selected.contains(item.path()) ? 1 : 0;
        // In a month of 3 visible files, 3 chosen give "all", 1 or 2 give "some" and 0 gives
        // "none".
        const char* state = chosen == items.size() ? "all" : chosen > 0 ? "some" : "none";
        interp_.call({files_tv, "item", iid, "-image", _check_images.at(state).name()});
    }
    // Covers only the rows loaded so far; _load_group picks the image for later ones.
    for (const auto& [row, path] : _row_paths)
        interp_.call({files_tv, "item", row, "-image",
                      _check_images.at(_library.selected.contains(path) ? "all" : "none").name()});
    const auto pairs = static_cast<std::int64_t>(last_scan_items.size());
    interp_.call({selection_label, "configure", "-text",
                  _library.items().empty() ? std::string()
                                           : dcim_scan::format_count(pairs) + " selected · " +
                                                 utils::human_size(static_cast<double>(bytes))});
    interp_.call({preview_caption, "configure", "-text",
                  dcim_scan::format_count(static_cast<std::int64_t>(_library.visible.size())) +
                      " matching / " +
                      dcim_scan::format_count(static_cast<std::int64_t>(_library.items().size())) +
                      " scanned · Check files or whole months."});
    _set_metrics({{"photos", photos}, {"videos", pairs - photos}}, bytes);
    _refresh_controls();
}

// Turns the order round and renders again, which closes the other months and starts their pages
// anew but keeps the choice.
void AppWindow::_sort_dates() {
    if (_busy() || _closing) return;
    _newest_first = !_newest_first;
    interp_.call({files_tv, "heading", "date", "-text", _newest_first ? "DATE ↓" : "DATE ↑"});
    _render_library();
}

// Month and "more" rows have no path, so focusing one leaves the details line as it was.
void AppWindow::_library_details() {
    const auto path = _row_paths.find(answer(interp_, {files_tv, "focus"}));
    if (path == _row_paths.end()) return;
    const MediaItem* item = _library.item(path->second);
    if (!item) return;
    interp_.call({file_details, "configure", "-text",
                  item->path() + " · " + iso_date(item->file_date(), "Unknown date") + " · " +
                      item->date_source() + ". Capture date may differ. Double-click to preview."});
}

}  // namespace ky::classic
