// The library browser's tree and filter row, the table builder that the issues list shares, and
// the scrollable transfer options. The Tk variables made here are the only place where the
// user's filter and option choices live; nothing is saved.

#include <chrono>
#include <cstdio>
#include <vector>

#include "classic/app_window.h"
#include "classic/palette.h"
#include "classic/window_theme.h"
#include "platform/tk/mouse_wheel.h"

namespace ky::classic {

using tk::Obj;

namespace {

// "All years", then the current year down to 2000.
std::vector<Obj> year_choices(std::chrono::local_seconds now) {
    // The window's local time is cut to whole days before the year is taken, so on New Year's Eve
    // the list follows the user's own calendar and not UTC.
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
    std::vector<Obj> years{"All years"};
    // In 2024 this adds "2024" down to "2000", 25 entries. A clock set before 2000 adds none, and
    // "All years" stands alone.
    for (int year = static_cast<int>(today.year()); year >= 2000; --year) years.emplace_back(std::to_string(year));
    return years;
}

// "All months", then "01" to "12". The leading zero matters: _fill_preview writes the month back
// with the same format, so the value set there is one of the entries listed here.
std::vector<Obj> month_choices() {
    std::vector<Obj> months{"All months"};
    for (int month = 1; month <= 12; ++month) {
        // Two digits and the terminating zero.
        char text[3];
        std::snprintf(text, sizeof text, "%02d", month);
        months.emplace_back(text);
    }
    return months;
}

// Both ends are included: (1, 8) gives eight entries, "1" to "8". A first above last gives an
// empty list.
std::vector<Obj> number_choices(int first, int last) {
    std::vector<Obj> numbers;
    for (int n = first; n <= last; ++n) numbers.emplace_back(std::to_string(n));
    return numbers;
}

}  // namespace

// Makes a table with its scrollbar inside a frame of its own and returns the path of the table,
// not of the frame. Each column is a key, a heading and a width in pixels; the keys become the
// names by which later calls address the columns, such as "date" in _sort_dates.
std::string AppWindow::_tree(const std::string& parent,
                             const std::vector<std::tuple<std::string, std::string, int>>& columns) {
    WidgetMaker& w = widgets_;
    const std::string frame = w.make("ttk::frame", parent, {{"style", "Card.TFrame"}});
    w.pack(frame, {{"fill", "both"}, {"expand", 1}});
    std::vector<Obj> keys;
    for (const auto& column : columns) keys.emplace_back(std::get<0>(column));
    const std::string tree =
        w.make("ttk::treeview", frame, {{"columns", Obj::list(keys)}, {"show", "headings"}, {"height", 4}});
    for (const auto& [key, heading, width] : columns) {
        interp_.call({tree, "heading", key, "-text", heading, "-anchor", "w"});
        interp_.call({tree, "column", key, "-width", width, "-minwidth", 60, "-stretch", 1});
    }
    const std::string scroll =
        w.make("ttk::scrollbar", frame, {{"orient", "vertical"}, {"command", Obj::list({tree, "yview"})}});
    // The packer hands out space in the order of packing. With the bar packed before the expanding
    // table, a narrow window takes the space from the table and the bar stays visible.
    w.pack(scroll, {{"side", "right"}, {"fill", "y"}});
    w.pack(tree, {{"fill", "both"}, {"expand", 1}});
    // The two widgets name each other, so one half of the link has to wait: the table is made
    // first and learns the bar's name only here.
    w.configure(tree, {{"yscrollcommand", Obj::list({scroll, "set"})}});
    return tree;
}

// Must run before anything is rendered: the rendering inserts into files_tv and looks its images
// up in _check_images with at(), which throws when a state is missing.
void AppWindow::build_library_tree(const std::string& body) {
    files_tv = _tree(body, {{"date", "DATE ↓", 100}, {"folder", "FOLDER", 85}, {"size", "SIZE", 70}});
    // _tree shows the headings only. Adding "tree" brings out column #0, which holds the open
    // indicator, the check image and the text of each row; the three keyed columns stand to its
    // right.
    widgets_.configure(files_tv, {{"show", Obj::list({"tree", "headings"})}});
    interp_.call({files_tv, "heading", "#0", "-text", "MONTH / FILE", "-anchor", "w"});
    interp_.call({files_tv, "column", "#0", "-width", 230, "-minwidth", 180, "-stretch", 1});
    // A click on the heading turns the order round; _sort_dates then rewrites the arrow in this
    // heading to match.
    interp_.call({files_tv, "heading", "date", "-command", command([this] { _sort_dates(); })});
    _check_images = _make_check_images();

    // Adapts a member function without arguments to a Tk binding. It answers proceed, so Tk's own
    // handling of the event still takes place.
    auto handler = [this](void (AppWindow::*operation)()) {
        return [this, operation](std::span<const Obj>) {
            (this->*operation)();
            return tk::Flow::proceed;
        };
    };
    bind(files_tv, "<<TreeviewOpen>>", handler(&AppWindow::_open_library_group));
    // The arguments arrive in the order of the substitutions listed after the handler: x first,
    // then y, both relative to the table.
    bind(
        files_tv, "<ButtonRelease-1>",
        [this](std::span<const Obj> args) {
            _library_click(static_cast<int>(args[0].to_int()), static_cast<int>(args[1].to_int()));
            return tk::Flow::proceed;
        },
        {"%x", "%y"});
    // Space and Return pass on the Flow of the method itself, because Tk's own binding for these
    // keys opens or closes the focused row. The method answers stop where that must not happen.
    bind(files_tv, "<space>", [this](std::span<const Obj>) { return _library_space(); });
    bind(files_tv, "<Return>", [this](std::span<const Obj>) { return _library_enter(); });
    // Here the button number comes first, then x and y, which is the order of PointerEvent's
    // fields. With an event, _library_enter acts on the row under the pointer instead of the
    // focused one.
    bind(
        files_tv, "<Double-1>",
        [this](std::span<const Obj> args) {
            return _library_enter(PointerEvent{static_cast<int>(args[0].to_int()), static_cast<int>(args[1].to_int()),
                                               static_cast<int>(args[2].to_int())});
        },
        {"%b", "%x", "%y"});
    bind(files_tv, "<<TreeviewSelect>>", handler(&AppWindow::_library_details));
}

// Fills library_filters and options_tab, which must exist by now. Each variable is created before
// the widget that shows it, since the widget is given the variable's name when it is made.
void AppWindow::_build_options() {
    WidgetMaker& w = widgets_;
    w.pack(library_filters, {{"fill", "x"}});
    // The starting texts are entries of the lists below. _current_filters compares with "All
    // years" and "All months" word for word to mean no limit, so a change of wording has to be
    // made in both places.
    type_var.emplace(tk::Variable::create(interp_, "All media"));
    year_var.emplace(tk::Variable::create(interp_, "All years"));
    month_var.emplace(tk::Variable::create(interp_, "All months"));
    workers_var.emplace(tk::Variable::create(interp_, "3"));

    // Holds a reference to the variable, so the optional behind it must be filled before the table
    // of filters is built.
    struct Filter {
        const char* title;
        const tk::Variable& variable;
        std::vector<Obj> values;
        int width;
    };
    // The three Include texts must stay the same as those in KINDS in library_rendering.cpp:
    // _current_filters looks the chosen text up there and throws when it finds no match.
    const std::vector<Filter> filters{
        {"Include", *type_var, {"All media", "Photos", "Videos"}, 13},
        {"Year", *year_var, year_choices(services_.local_now()), 10},
        {"Month", *month_var, month_choices(), 10},
    };
    for (int column = 0; column < static_cast<int>(filters.size()); ++column) {
        const Filter& filter = filters[column];
        const std::string cell = w.make("ttk::frame", library_filters, {{"style", "Card.TFrame"}});
        w.grid(cell, {{"row", 0}, {"column", column}, {"sticky", "w"}, {"padx", pair(0, 14)}});
        w.pack(w.make("ttk::label", cell, {{"text", filter.title}, {"style", "CardMuted.TLabel"}, {"font", font(9)}}),
               {{"anchor", "w"}, {"pady", pair(0, 2)}});
        const std::string combo = w.make("ttk::combobox", cell,
                                         {{"textvariable", filter.variable.name()},
                                          {"values", Obj::list(filter.values)},
                                          {"width", filter.width},
                                          {"state", "readonly"}});
        w.pack(combo, {{"anchor", "w"}});
        // Column 1 is the Year filter. Its path is kept because _fill_preview replaces the list
        // made here with the years that the scan holds.
        if (column == 1) year_combo = combo;
        // Each input is noted with a state that suits its kind. A combobox has "readonly", as
        // "normal" would let the user type text that is not a choice; the buttons and check boxes
        // have "normal".
        _inputs.emplace_back(combo, "readonly");
        // Tk raises this event when the user picks an entry, not when the variable is set from
        // code, so _fill_preview can write the controls back without starting another filtering.
        bind(combo, "<<ComboboxSelected>>", [this](std::span<const Obj>) {
            _apply_library_filters();
            return tk::Flow::proceed;
        });
    }
    const std::string select_all = w.make("ttk::button", library_filters,
                                          {{"text", "Select all matching"}, {"style", "Quiet.TButton"},
                                           {"command", command([this] { _select_all_files(); })}});
    // The filter cells take columns 0 to 2, so the buttons go in 3 and 4. Sticking to the bottom
    // puts them level with the comboboxes and not with the captions above those.
    w.grid(select_all, {{"row", 0}, {"column", 3}, {"sticky", "s"}, {"padx", pair(0, 6)}});
    _inputs.emplace_back(select_all, "normal");
    const std::string clear = w.make("ttk::button", library_filters,
                                     {{"text", "Clear selection"}, {"style", "Quiet.TButton"},
                                      {"command", command([this] { _clear_file_selection(); })}});
    w.grid(clear, {{"row", 0}, {"column", 4}, {"sticky", "s"}, {"padx", pair(0, 6)}});
    _inputs.emplace_back(clear, "normal");

    // The options panel scrolls: an inner frame as a window item of a canvas.
    const std::string canvas =
        w.make("canvas", options_tab, {{"background", window_theme::CARD}, {"highlightthickness", 0}});
    const std::string scroll =
        w.make("ttk::scrollbar", options_tab, {{"orient", "vertical"}, {"command", Obj::list({canvas, "yview"})}});
    w.pack(canvas, {{"side", "left"}, {"fill", "both"}, {"expand", 1}});
    // The options fit the page at most sizes, and a bar with nothing to scroll only says there is
    // more where there is not: the bar is packed while the options are taller than the page.
    commands_.push_back(tk::Command::create(interp_, [this, canvas, scroll](std::span<const Obj> view) {
        // Tk calls this with the visible part of the canvas as two fractions, top and bottom, and
        // the bar needs them whether it is packed or not.
        interp_.call({scroll, "set", view[0], view[1]});
        // A view of 0.0 to 1.0 shows everything, so no bar is needed. A view of 0.0 to 0.6 hides
        // the lower part, and one of 0.4 to 1.0 the upper part.
        const bool scrolls = view[0].to_double() > 0.0 || view[1].to_double() < 1.0;
        // The manager's name is empty while the bar is not packed. Asking first limits packing to
        // real changes, as this command also runs at every scroll step.
        const bool shown = interp_.call({"winfo", "manager", scroll}).text() == "pack";
        // Placed before the canvas in the packing order, so the bar gets its width first and the
        // expanding canvas takes the rest.
        if (scrolls && !shown) interp_.call({"pack", scroll, "-side", "right", "-fill", "y", "-before", canvas});
        if (!scrolls && shown) interp_.call({"pack", "forget", scroll});
        return tk::Flow::proceed;
    }));
    // back() is the command pushed just above; nothing else may be added to commands_ between the
    // two statements.
    w.configure(canvas, {{"yscrollcommand", commands_.back().name()}});
    const std::string inner = w.make("ttk::frame", canvas, {{"style", "Card.TFrame"}});
    const std::string item =
        interp_.call({canvas, "create", "window", 0, 0, "-window", inner, "-anchor", "nw"}).text();
    // The canvas does not follow the size of a window placed in it. Whenever the inner frame
    // changes size, the scroll region is set again to what the canvas holds, or the lower options
    // could not be reached.
    bind(inner, "<Configure>", [this, canvas](std::span<const Obj>) {
        interp_.call({canvas, "configure", "-scrollregion", interp_.call({canvas, "bbox", "all"})});
        return tk::Flow::proceed;
    });
    // Only the width is passed on, so the options fill the page from side to side. The height
    // stays what the inner frame asks for, and that is what can exceed the page and scroll.
    bind(
        canvas, "<Configure>",
        [this, canvas, item](std::span<const Obj> args) {
            interp_.call({canvas, "itemconfigure", item, "-width", args[0]});
            return tk::Flow::proceed;
        },
        {"%w"});
    // Holds the canvas's path by value, because the bindings that copy this lambda run long after
    // the function has returned.
    auto scroll_by = [this, canvas](int units) { interp_.call({canvas, "yview", "scroll", units, "units"}); };
    bind(
        canvas, "<MouseWheel>",
        [scroll_by](std::span<const Obj> args) {
            scroll_by(tk::wheel_units(static_cast<int>(args[0].to_int())));
            return tk::Flow::proceed;
        },
        {"%D"});
    // X11 sends the wheel as buttons 4 (up) and 5 (down), one unit a notch.
    bind(canvas, "<Button-4>", [scroll_by](std::span<const Obj>) {
        scroll_by(-1);
        return tk::Flow::proceed;
    });
    bind(canvas, "<Button-5>", [scroll_by](std::span<const Obj>) {
        scroll_by(1);
        return tk::Flow::proceed;
    });

    const std::string connections = w.make("ttk::frame", inner, {{"style", "Card.TFrame"}});
    w.pack(connections, {{"anchor", "w"}, {"pady", pair(0, 10)}});
    w.pack(w.make("ttk::label", connections, {{"text", "Connections"}, {"style", "CardMuted.TLabel"}}),
           {{"side", "left"}, {"padx", pair(0, 10)}});
    // The values run from 1 to 8, and the "3" that workers_var starts with is among them.
    const std::string workers = w.make("ttk::combobox", connections,
                                       {{"textvariable", workers_var->name()},
                                        {"values", Obj::list(number_choices(1, 8))},
                                        {"width", 5},
                                        {"state", "readonly"}});
    w.pack(workers, {{"side", "left"}});
    _inputs.emplace_back(workers, "readonly");

    // One folder and the CSV report start switched on; the conversion and the removal of the HEIC
    // copy start switched off.
    flatten_var.emplace(tk::Variable::create(interp_, true));
    heic_var.emplace(tk::Variable::create(interp_, false));
    manifest_var.emplace(tk::Variable::create(interp_, true));
    delete_heic_var.emplace(tk::Variable::create(interp_, false));

    const std::string checks = w.make("ttk::frame", inner, {{"style", "Card.TFrame"}});
    w.pack(checks, {{"fill", "x"}});
    struct Check {
        const char* text;
        const tk::Variable& variable;
        int row, column;
    };
    const std::vector<Check> options{{"Save all files in one folder", *flatten_var, 0, 0},
                                     {"Convert HEIC / HEIF photos to JPG", *heic_var, 1, 0},
                                     {"Save a CSV transfer report", *manifest_var, 0, 1}};
    for (const Check& check : options) {
        // Tk flips the variable before it runs the command, so _refresh_controls already reads the
        // new choice.
        const std::string made = w.make("ttk::checkbutton", checks,
                                        {{"text", check.text},
                                         {"variable", check.variable.name()},
                                         {"command", command([this] { _refresh_controls(); })}});
        // Row 0 holds two boxes, one in each column. The box in row 1 spans both, so its longer
        // text does not push the second column to the right.
        w.grid(made, {{"row", check.row},
                      {"column", check.column},
                      {"columnspan", check.row == 0 ? 1 : 2},
                      {"sticky", "w"},
                      {"padx", pair(0, 16)}});
        _inputs.emplace_back(made, "normal");
    }
    // Made outside the loop because its path is kept in a member. The 22 pixels of indent, here
    // and for the note, show that it belongs to the conversion above.
    delete_heic_check = w.make("ttk::checkbutton", checks,
                               {{"text", "Keep only JPG on this PC after successful conversion"},
                                {"variable", delete_heic_var->name()}});
    w.grid(delete_heic_check, {{"row", 2}, {"column", 0}, {"columnspan", 2}, {"sticky", "w"}, {"padx", pair(22, 0)}});
    const std::string note = w.make(
        "ttk::label", checks,
        {{"text",
          "Off by default. Removes only the HEIC copy saved by this transfer after the JPG is verified.\n"
          "Phone originals stay untouched. JPG is lossy and may lose some metadata or HDR detail."},
         {"style", "CardMuted.TLabel"},
         {"font", font(8)},
         {"wraplength", 680}});
    w.grid(note, {{"row", 3}, {"column", 0}, {"columnspan", 2}, {"sticky", "w"}, {"padx", pair(22, 0)},
                  {"pady", pair(4, 0)}});
}

}  // namespace ky::classic
