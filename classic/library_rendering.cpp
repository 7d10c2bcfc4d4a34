// The library browser's rendering: the filter controls read and written back, the catalog
// filtered, the month rows of the visible items with their file rows loaded a page at a time, and
// the three check-box images.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string_view>

#include "classic/app_window.h"
#include "classic/human_size.h"
#include "classic/library_texts.h"
#include "classic/palette.h"
#include "core/control_characters.h"
#include "core/error.h"
#include "media/media_scan.h"

namespace ky::classic {

using tk::Obj;

namespace {

// Ties the catalog's word for a kind of media to the text the user sees. _current_filters goes
// from text to kind, _fill_preview from kind to text.
struct KindText {
    std::string_view kind;
    std::string_view text;
};
constexpr KindText KINDS[] = {{"all", "All media"}, {"photos", "Photos"}, {"videos", "Videos"}};

// A whole number written in decimal, as the Year and Month choices hold it.
int decimal(const std::string& text, const char* control) {
    // The number of characters that stoi has read, which tells a whole number from one with
    // something behind it.
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
        // Text without digits and a number too large for int both end here, and join the failure
        // below instead of letting the library's own exception out.
        used = 0;
    }
    while (used < text.size() && text[used] == ' ') ++used;
    // "07" gives 7, and spaces after the digits are skipped. "2024x" stops after 4 of its 5
    // characters and throws.
    if (used == 0 || used != text.size())
        throw Error(std::string("The ") + control + " filter \"" + text + "\" is not a number.");
    return value;
}

std::string size_text(std::int64_t bytes) {
    return utils::human_size(static_cast<double>(bytes));
}

}  // namespace

// Reads the three controls as they stand. A year or month left empty in the result means no limit;
// a text that is not a choice throws instead of being taken as one.
LibraryFilters AppWindow::_current_filters() {
    LibraryFilters filters;
    if (const std::string year = year_var->text(); year != "All years") filters.year = decimal(year, "year");
    if (const std::string month = month_var->text(); month != "All months")
        filters.month = decimal(month, "month");
    const std::string kind = type_var->text();
    const auto found = std::ranges::find(KINDS, std::string_view(kind), &KindText::text);
    if (found == std::end(KINDS)) throw Error("The media filter \"" + kind + "\" is not one of the choices.");
    filters.kind = std::string(found->kind);
    return filters;
}

// Shows the items of a scan. Given filters win over the controls and are written back to them;
// without them the controls decide.
void AppWindow::_fill_preview(const std::vector<MediaItem>& items, std::optional<LibraryFilters> filters) {
    _library = PhotoCatalog(std::vector<photo_catalog::CatalogEntry>(items.begin(), items.end()));
    const LibraryFilters chosen = filters ? *filters : _current_filters();
    const auto kind = std::ranges::find(KINDS, std::string_view(chosen.kind), &KindText::kind);
    if (kind == std::end(KINDS))
        throw Error("The media filter \"" + chosen.kind + "\" is not one of the choices.");

    // An empty year and a year of 0 are both shown as "All years", and the month is treated the
    // same way.
    const bool some_year = chosen.year && *chosen.year != 0;
    const bool some_month = chosen.month && *chosen.month != 0;
    // The controls must agree with the filter used below, since _apply_library_filters later reads
    // nothing but them.
    year_var->set(some_year ? std::to_string(*chosen.year) : "All years");
    char month[16] = "All months";
    // July becomes "07", the form the Month list has.
    if (some_month) std::snprintf(month, sizeof month, "%02d", *chosen.month);
    month_var->set(month);
    type_var->set(std::string(kind->text));

    // Every year of the scan, and the filter's own even when no item has it, largest first.
    std::set<int, std::greater<>> years;
    // Items without a date add no year; the set drops repeats and keeps the order.
    for (const MediaItem& item : _library.items())
        if (item.file_date()) years.insert(static_cast<int>(item.file_date()->year()));
    if (some_year) years.insert(*chosen.year);
    std::vector<Obj> choices{"All years"};
    for (int year : years) choices.emplace_back(std::to_string(year));
    interp_.call({year_combo, "configure", "-values", Obj::list(choices)});

    _library.filter(chosen.year, chosen.month, chosen.kind);
    _render_library();
}

// Filters the catalog already held, without another scan. Nothing happens while a job runs or the
// window closes.
void AppWindow::_apply_library_filters() {
    if (_busy() || _closing) return;
    const LibraryFilters filters = _current_filters();
    _library.filter(filters.year, filters.month, filters.kind);
    _render_library();
    // With an empty library the message is left as it was, as it would speak of a scan that holds
    // nothing.
    if (!_library.items().empty())
        detail_var->set(
            "Filters applied to your scanned library. Check the files or months you want to save.");
}

// Drops the catalog, the pairs for a transfer, the row tables and the rows together, so no row is
// left that points at a file the catalog no longer has.
void AppWindow::_forget_library() {
    last_scan_items.clear();
    _library = PhotoCatalog();
    _row_paths.clear();
    _group_items.clear();
    _loaded_count.clear();
    interp_.call({selection_label, "configure", "-text", ""});
    // The children of "" are the month rows; Tk deletes their file rows with them.
    interp_.call({files_tv, "delete", interp_.call({files_tv, "children", ""})});
    // The line may still describe a file of the library just dropped.
    interp_.call({file_details, "configure", "-text", NO_LIBRARY_DETAILS});
}

// Rebuilds the tree from the catalog's visible items. Every month but the first comes out closed
// and without file rows, whatever was open before; the choice of files stays, as the catalog holds
// it.
void AppWindow::_render_library() {
    interp_.call({files_tv, "delete", interp_.call({files_tv, "children", ""})});
    // Row ids are given out afresh, and after a sort "month-0" may be another month. An old entry
    // in _loaded_count would make _open_library_group take that month for loaded.
    _row_paths.clear();
    _group_items.clear();
    _loaded_count.clear();
    std::string first;
    int position = 0;
    for (photo_catalog::MonthGroup& group : _library.groups(_newest_first)) {
        const std::string iid = "month-" + std::to_string(position++);
        std::int64_t bytes = 0;
        // Counts the whole month, including files whose rows are not loaded yet.
        for (const MediaItem& item : group.items) bytes += item.size();
        const std::string text = month_title(group.key) + " · " +
                                 dcim_scan::format_count(static_cast<std::int64_t>(group.items.size())) +
                                 " files";
        interp_.call({files_tv, "insert", "", "end", "-id", iid, "-text", text, "-values",
                      Obj::list({"", "", size_text(bytes)})});
        // Moves the items out of the group, so the count and the size above have to be read first.
        _group_items[iid] = std::move(group.items);
        // The group shows its open indicator before any file row exists.
        interp_.call({files_tv, "insert", iid, "end", "-id", iid + "-more", "-text", "Load files…"});
        if (first.empty()) first = iid;
    }
    interp_.call(
        {file_details, "configure", "-text",
         "Dates use filenames, then file modification dates; capture dates may differ. Space toggles "
         "checked files."});
    if (!first.empty()) {
        // Opening a row from code does not raise <<TreeviewOpen>>, so the first page has to be
        // loaded here by hand.
        interp_.call({files_tv, "item", first, "-open", true});
        _load_group(first);
    }
    // The month rows were inserted without a check image; this call gives them one and brings the
    // counters up to date.
    _selection_changed();
}

// Appends the next page of a month's files. Were LIBRARY_PAGE 100, a month of 250 would load
// positions 0 to 99, then 100 to 199, then 200 to 249, and the last call would leave no "more"
// row.
void AppWindow::_load_group(const std::string& iid) {
    const auto group = _group_items.find(iid);
    if (group == _group_items.end()) return;
    const std::vector<MediaItem>& items = group->second;
    const auto loaded = _loaded_count.find(iid);
    const std::int64_t start = loaded == _loaded_count.end() ? 0 : loaded->second;
    const std::int64_t count = static_cast<std::int64_t>(items.size());
    const std::string more = iid + "-more";
    // The "more" row goes first: the files then follow the last loaded one, and its id is free to
    // be inserted again below. Tk reports an error for deleting a missing row, hence the question.
    if (interp_.call({files_tv, "exists", more}).to_bool()) interp_.call({files_tv, "delete", more});
    const std::int64_t end = std::min(start + LIBRARY_PAGE, count);
    for (std::int64_t position = start; position < end; ++position) {
        const MediaItem& item = items[static_cast<std::size_t>(position)];
        const std::string row = iid + "-file-" + std::to_string(position);
        _row_paths[row] = item.path();
        // Taken from the catalog's choice, so files chosen with their month before they had rows
        // appear checked.
        const tk::Photo& check = _check_images.at(_library.selected.contains(item.path()) ? "all" : "none");
        // A row is one line high: a line break in a phone's name would put half of it under the
        // next row, so control characters are written out as the Activity log writes them.
        interp_.call({files_tv, "insert", iid, "end", "-id", row, "-text",
                      escape_control_characters(file_name(item.path())), "-image", check.name(), "-values",
                      Obj::list({iso_date(item.file_date(), "Unknown"),
                                 escape_control_characters(folder_text(item.path())), size_text(item.size())})});
    }
    _loaded_count[iid] = end;
    if (end < count)
        interp_.call({files_tv, "insert", iid, "end", "-id", more, "-text", load_more_text(count - end)});
}

void AppWindow::_open_library_group() {
    // Tk focuses the row it opens before it raises <<TreeviewOpen>>.
    const std::string row = interp_.call({files_tv, "focus"}).text();
    // Only the first opening loads files. Later ones show the rows already there, and further
    // pages come through the "more" row.
    if (_group_items.contains(row) && !_loaded_count.contains(row)) _load_group(row);
}

// Draws the boxes pixel by pixel for the states "none", "some" and "all", the keys that the
// rendering and _selection_changed look up.
std::map<std::string, tk::Photo> AppWindow::_make_check_images() {
    struct Square {
        int x1, y1, x2, y2;
    };
    std::map<std::string, tk::Photo> images;
    for (const char* state : {"none", "some", "all"}) {
        tk::Photo image = tk::Photo::create(interp_);
        const std::string name = image.name();
        interp_.call({name, "configure", "-width", 16, "-height", 16});
        auto put = [&](std::string_view colour, const Square& at) {
            interp_.call({name, "put", Obj(colour), "-to", at.x1, at.y1, at.x2, at.y2});
        };
        // Tk leaves out the right and lower edge of the area, so this fills pixels 1 to 14. The
        // card colour then covers 2 to 13, and a frame one pixel wide remains.
        put("#607889", {1, 1, 15, 15});
        put(window_theme::CARD, {2, 2, 14, 14});
        const std::string_view kind = state;
        if (kind == "some") put(window_theme::ACCENT, {4, 7, 12, 10});
        if (kind == "all") {
            put(window_theme::ACCENT, {2, 2, 14, 14});
            // Squares of 2 by 2 pixels, stepping down from (4, 7) to (6, 9) and up again to (10,
            // 5), form the tick.
            for (const auto& [x, y] : {std::pair{4, 7}, {5, 8}, {6, 9}, {7, 8}, {8, 7}, {9, 6}, {10, 5}})
                put("#ffffff", {x, y, x + 2, y + 2});
        }
        images.emplace(state, std::move(image));
    }
    return images;
}

}  // namespace ky::classic
