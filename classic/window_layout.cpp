// The window's look and widget tree: the styles, the rounded cards, the sidebar, the main column
// with its cards and notebook, and the pages of the notebook (the library tree and the options
// are in library_options.cpp).

#include <array>

#include "classic/app_window.h"
#include "classic/library_texts.h"
#include "classic/palette.h"
#include "classic/window_theme.h"
#include "previews/rgba_picture.h"

namespace ky::classic {
namespace {

// The sidebar's width when its texts fit, and the width its wrapping texts take within it: the
// same less the 24 pixels kept at either side.
constexpr int SIDEBAR_WIDTH = 214;
constexpr int SIDEBAR_TEXT_WIDTH = SIDEBAR_WIDTH - 2 * 24;

}  // namespace

using window_theme::ACCENT;
using window_theme::BG;
using window_theme::CARD;
using window_theme::LINE;
using window_theme::MUTED;
using window_theme::SIDE;
using window_theme::TEXT;
using tk::Obj;

void AppWindow::_build_styles() {
    // Before any combobox exists, so that every drop-down list takes these colours.
    interp_.call({"option", "add", "*TCombobox*Listbox.background", CARD});
    interp_.call({"option", "add", "*TCombobox*Listbox.foreground", TEXT});
    // The chosen line of a drop-down list, as the library's chosen rows.
    interp_.call({"option", "add", "*TCombobox*Listbox.selectBackground", "#164e7b"});
    interp_.call({"option", "add", "*TCombobox*Listbox.selectForeground", "#ffffff"});
    interp_.call({"ttk::style", "theme", "use", "clam"});
    _theme_images = services_.theme.apply_theme(interp_);
}

std::string AppWindow::_card(const std::string& parent) {
    // Less room above and below than at the sides: the window's height goes to the library.
    return widgets_.make("ttk::frame", parent, {{"style", "Rounded.Card.TFrame"}, {"padding", pair(10, 6)}});
}

void AppWindow::_build_ui() {
    build_sidebar();
    build_main_column();
}

void AppWindow::build_sidebar() {
    WidgetMaker& w = widgets_;
    const std::string sidebar = w.make("frame", ".", {{"background", SIDE}, {"width", SIDEBAR_WIDTH}});
    w.pack(sidebar, {{"side", "left"}, {"fill", "y"}});
    // The sidebar keeps its width whatever its texts ask for later (they wrap); only what its
    // fixed texts need at this screen's density may widen it, at the end of this function.
    interp_.call({"pack", "propagate", sidebar, 0});

    const std::shared_ptr<const imaging::RgbaImage> mark =
        imaging::load_rgba_file(services_.resource_folder() / "ui_assets" / "tallowind-mark.png", {56, 56});
    _brand_image.emplace(tk::Photo::create(interp_));
    _brand_image->put_rgba(mark->width, mark->height, mark->rgba);

    // No inner margin: a text that wraps at the room it has then fits that room exactly.
    auto label = [&](const std::string& parent, std::string_view background, Options options) {
        const std::string made =
            w.make("label", parent, {{"background", background}, {"borderwidth", 0}, {"padx", 0}});
        w.configure(made, options);
        return made;
    };
    w.pack(label(sidebar, SIDE, {{"image", _brand_image->name()}}),
           {{"anchor", "w"}, {"padx", 20}, {"pady", pair(10, 4)}});
    w.pack(label(sidebar, SIDE, {{"text", "Kestrelyn"}, {"foreground", TEXT}, {"font", font(14, true)}}),
           {{"anchor", "w"}, {"padx", 24}});
    w.pack(label(sidebar, SIDE,
                 {{"text", "Your photos. Safely on your PC."},
                  {"foreground", MUTED},
                  {"font", font(9)},
                  {"wraplength", SIDEBAR_TEXT_WIDTH},
                  {"justify", "left"}}),
           {{"anchor", "w"}, {"padx", 24}, {"pady", pair(4, 24)}});
    w.pack(label(sidebar, SIDE, {{"text", "YOUR TRANSFER"}, {"foreground", MUTED}, {"font", font(8, true)}}),
           {{"anchor", "w"}, {"padx", 24}, {"pady", pair(0, 18)}});

    struct Step {
        const char* title;
        const char* subtitle;
        const char* colour;
    };
    const std::array<Step, 3> steps{{{"  Connect", "Unlock and trust this PC", "#4b8bd7"},
                                     {"  Discover", "Scan your photo library", "#9b79b7"},
                                     {"  Save", "Bring everything home", "#54aa88"}}};
    for (int kind = 0; kind < 3; ++kind) {
        _nav_images.push_back(services_.theme.navigation_icon(interp_, kind, steps[kind].colour));
    }
    for (int kind = 0; kind < 3; ++kind) {
        const std::string step = w.make("ttk::label", sidebar,
                                        {{"text", steps[kind].title},
                                         {"image", _nav_images[kind].name()},
                                         {"compound", "left"},
                                         {"style", "Navigation.TLabel"},
                                         {"anchor", "w"}});
        w.pack(step, {{"fill", "x"}, {"padx", 12}});
        step_labels.push_back(step);
        w.pack(label(sidebar, SIDE, {{"text", steps[kind].subtitle}, {"foreground", MUTED}, {"font", font(9)}}),
               {{"anchor", "w"}, {"padx", 24}, {"pady", pair(3, 6)}});
    }

    storage_box = w.make("frame", sidebar, {{"background", SIDE}});
    w.pack(storage_box, {{"fill", "x"}, {"padx", 24}, {"pady", pair(8, 0)}});
    storage_var.emplace(tk::Variable::create(interp_, "Storage available after scan"));
    device_detail_var.emplace(tk::Variable::create(interp_, ""));
    w.pack(label(storage_box, SIDE, {{"text", "ON YOUR DEVICE"}, {"foreground", MUTED}, {"font", font(8, true)}}),
           {{"anchor", "w"}});
    w.pack(label(storage_box, SIDE,
                 {{"textvariable", storage_var->name()},
                  {"foreground", TEXT},
                  {"font", font(9)},
                  {"wraplength", SIDEBAR_TEXT_WIDTH},
                  {"justify", "left"}}),
           {{"anchor", "w"}, {"pady", pair(8, 8)}});
    storage_canvas = w.make("canvas", storage_box, {{"height", 8}, {"background", LINE}, {"highlightthickness", 0}});
    w.pack(storage_canvas, {{"fill", "x"}});
    w.pack(label(storage_box, SIDE,
                 {{"textvariable", device_detail_var->name()},
                  {"foreground", ACCENT},
                  {"font", font(8)},
                  {"wraplength", SIDEBAR_TEXT_WIDTH},
                  {"justify", "left"}}),
           {{"anchor", "w"}, {"pady", pair(7, 0)}});

    w.pack(label(sidebar, SIDE, {{"text", "by Tallowind"}, {"foreground", MUTED}, {"font", font(7)}}),
           {{"side", "bottom"}, {"anchor", "w"}, {"padx", 24}, {"pady", pair(0, 8)}});
    const std::string bottom = w.make("frame", sidebar, {{"background", SIDE}});
    w.pack(bottom, {{"side", "bottom"}, {"fill", "x"}, {"padx", 24}, {"pady", 18}});
    // The fallback fonts run wider than the designed one, so these two wrap within the sidebar
    // instead of being cut off at both ends.
    w.pack(label(bottom, SIDE,
                 {{"text", "Made for peace of mind"},
                  {"foreground", ACCENT},
                  {"font", font(10, true)},
                  {"wraplength", SIDEBAR_TEXT_WIDTH},
                  {"justify", "left"}}),
           {{"anchor", "w"}});
    w.pack(label(bottom, SIDE,
                 {{"text", "USB transfer to your PC.\nOriginals stay on your phone."},
                  {"foreground", MUTED},
                  {"font", font(9)},
                  {"wraplength", SIDEBAR_TEXT_WIDTH},
                  {"justify", "left"}}),
           {{"anchor", "w"}, {"pady", pair(8, 16)}});
    w.pack(w.make("ttk::button", bottom,
                  {{"text", "Connection help"}, {"command", command([this] { _show_help(); })},
                   {"style", "Sidebar.TButton"}}),
           {{"fill", "x"}});
    w.pack(w.make("ttk::button", bottom,
                  {{"text", "Open diagnostic log"}, {"command", command([this] { _open_log(); })},
                   {"style", "Sidebar.TButton"}}),
           {{"fill", "x"}, {"pady", pair(8, 0)}});

    bind(storage_canvas, "<Configure>", [this](std::span<const Obj>) {
        services_.theme.schedule_redraw(interp_, storage_canvas, [this] { _draw_storage(); });
        return tk::Flow::proceed;
    });

    // Where the fonts come out larger (a denser screen, wider fallback fonts), a button or step
    // that would be cut widens the sidebar instead.
    const int needed = packed_width_needed(interp_, sidebar);
    if (needed > SIDEBAR_WIDTH) w.configure(sidebar, {{"width", needed}});
}

void AppWindow::wrap_at_width(const std::string& label, int least) {
    // Wider fonts than a line was drawn for (a denser desktop, fallback fonts) would wrap a short
    // sentence in a wide card, which takes a line's height from the library: the line wraps only
    // at the room it is given, when that is more than it was drawn for.
    bind(
        label, "<Configure>",
        [this, label, least](std::span<const Obj> args) {
            const int width = static_cast<int>(args[0].to_int());
            if (width > least) interp_.call({label, "configure", "-wraplength", width});
            return tk::Flow::proceed;
        },
        {"%w"});
}

void AppWindow::build_main_column() {
    WidgetMaker& w = widgets_;
    const std::string main = w.make("ttk::frame", ".", {{"padding", Obj::list({26, 8, 26, 6})}});
    w.pack(main, {{"side", "left"}, {"fill", "both"}, {"expand", 1}});

    // As high as the ribbon's two lines of text need, and no more: the room below goes to the library.
    const std::string header = w.make(
        "canvas", main,
        {{"height", window_theme::ribbon_layout(interp_).height}, {"background", BG}, {"highlightthickness", 0}});
    w.pack(header, {{"fill", "x"}});
    bind(header, "<Configure>", [this, header](std::span<const Obj>) {
        services_.theme.schedule_header(interp_, header);
        return tk::Flow::proceed;
    });

    const std::string overview = w.make("ttk::frame", main, {{"style", "TFrame"}});
    w.pack(overview, {{"fill", "x"}, {"pady", pair(4, 4)}});
    w.pack(w.make("ttk::label", overview,
                  {{"text", "LIBRARY OVERVIEW"}, {"style", "Muted.TLabel"}, {"font", font(8, true)}}),
           {{"side", "left"}});
    // With a device watch, what it sees replaces this text once its first look is done; until
    // then the window cannot yet say that no phone is there.
    seen_line_ = _device_watch ? "●  Checking connection…" : "●  Ready to connect";
    device_label = w.make("ttk::label", overview, {{"text", seen_line_}, {"foreground", ACCENT}});
    w.pack(device_label, {{"side", "right"}});

    const std::string metrics = w.make("ttk::frame", main, {{"style", "TFrame"}});
    w.pack(metrics, {{"fill", "x"}, {"pady", pair(0, 6)}});
    struct Metric {
        const char* title;
        const char* colour;
        int left, right;
    };
    // Each column of the uniform group is equally wide padding included, so every card takes the
    // same 8 pixels of padding: equal cards, 12 pixels between neighbours, none at the row's ends.
    const std::array<Metric, 3> cards{{{"PHOTOS", "#65baff", 0, 8},
                                       {"VIDEOS", "#bca0ff", 4, 4},
                                       {"LIBRARY SIZE", "#54d4ee", 8, 0}}};
    for (int i = 0; i < 3; ++i) {
        interp_.call({"grid", "columnconfigure", metrics, i, "-weight", 1, "-uniform", "metric"});
        const std::string card = _card(metrics);
        w.grid(card, {{"row", 0}, {"column", i}, {"sticky", "nsew"}, {"padx", pair(cards[i].left, cards[i].right)}});
        w.pack(w.make("ttk::label", card,
                      {{"text", cards[i].title}, {"style", "CardMuted.TLabel"}, {"font", font(8, true)}}),
               {{"anchor", "w"}});
        const std::string value =
            w.make("ttk::label", card, {{"text", "—"}, {"style", "Number.TLabel"}, {"foreground", cards[i].colour}});
        w.pack(value, {{"anchor", "w"}, {"pady", pair(0, 0)}});
        metric_values.push_back(value);
    }

    const std::string destination = _card(main);
    w.pack(destination, {{"fill", "x"}, {"pady", pair(0, 6)}});
    const std::string title_row = w.make("ttk::frame", destination, {{"style", "Card.TFrame"}});
    w.pack(title_row, {{"fill", "x"}, {"pady", pair(0, 4)}});
    w.pack(w.make("ttk::label", title_row, {{"text", "Save your memories to"}, {"style", "Section.TLabel"}}),
           {{"side", "left"}});
    w.pack(w.make("ttk::button", title_row,
                  {{"text", "Open folder ↗"}, {"command", command([this] { _open_destination(); })},
                   {"style", "Quiet.TButton"}}),
           {{"side", "right"}});
    const std::string entry_row = w.make("ttk::frame", destination, {{"style", "Card.TFrame"}});
    w.pack(entry_row, {{"fill", "x"}});
    dest_var.emplace(
        tk::Variable::create(interp_, (services_.home_folder() / "Pictures" / "Kestrelyn").string()));
    dest_entry = w.make("ttk::entry", entry_row, {{"textvariable", dest_var->name()}, {"style", "TEntry"}});
    w.pack(dest_entry, {{"side", "left"}, {"fill", "x"}, {"expand", 1}, {"padx", pair(0, 10)}});
    browse_btn = w.make("ttk::button", entry_row,
                        {{"text", "Choose folder…"}, {"command", command([this] { _on_browse(); })},
                         {"style", "TButton"}});
    w.pack(browse_btn, {{"side", "left"}});
    _inputs.emplace_back(dest_entry, "normal");
    _inputs.emplace_back(browse_btn, "normal");

    const std::string status = _card(main);
    w.pack(status, {{"fill", "x"}, {"pady", pair(0, 8)}});
    const std::string head = w.make("ttk::frame", status, {{"style", "Card.TFrame"}});
    w.pack(head, {{"fill", "x"}});
    status_label =
        w.make("ttk::label", head, {{"text", "A fresh start for your camera roll."}, {"style", "Section.TLabel"}});
    w.pack(status_label, {{"side", "left"}});
    percent_label = w.make("ttk::label", head, {{"text", ""}, {"style", "Card.TLabel"}, {"foreground", ACCENT}});
    w.pack(percent_label, {{"side", "right"}});
    detail_var.emplace(
        tk::Variable::create(interp_, "Connect your device with a USB cable, then scan to get started."));
    const std::string detail =
        w.make("ttk::label", status,
               {{"textvariable", detail_var->name()}, {"style", "CardMuted.TLabel"}, {"wraplength", 650}});
    w.pack(detail, {{"fill", "x"}, {"pady", pair(2, 6)}});
    wrap_at_width(detail, 650);
    progress = w.make("ttk::progressbar", status,
                      {{"maximum", 100}, {"mode", "determinate"}, {"style", "Horizontal.TProgressbar"}});
    w.pack(progress, {{"fill", "x"}, {"pady", pair(0, 6)}});
    const std::string buttons = w.make("ttk::frame", status, {{"style", "Card.TFrame"}});
    w.pack(buttons, {{"fill", "x"}});
    scan_btn = w.make("ttk::button", buttons,
                      {{"text", "Scan my device"}, {"command", command([this] { _on_scan(); })},
                       {"style", "Accent.TButton"}});
    w.pack(scan_btn, {{"side", "left"}, {"padx", pair(0, 9)}});
    transfer_btn = w.make("ttk::button", buttons,
                          {{"text", "Start transfer"}, {"command", command([this] { _on_transfer(); })},
                           {"style", "Accent.TButton"}});
    w.pack(transfer_btn, {{"side", "left"}});
    // On the status card, so in the card's muted style, not the page's.
    selection_label =
        w.make("ttk::label", buttons, {{"text", ""}, {"style", "CardMuted.TLabel"}, {"font", font(9)}});
    w.pack(selection_label, {{"side", "left"}, {"padx", 10}});
    stop_btn = w.make("ttk::button", buttons,
                      {{"text", "Stop"}, {"command", command([this] { _on_stop(); })}, {"style", "Quiet.TButton"}});
    w.pack(stop_btn, {{"side", "right"}});
    pause_btn = w.make("ttk::button", buttons,
                       {{"text", "Pause"}, {"command", command([this] { _on_pause(); })}, {"style", "TButton"}});
    w.pack(pause_btn, {{"side", "right"}, {"padx", 8}});

    tabs = w.make("ttk::notebook", main);
    w.pack(tabs, {{"fill", "both"}, {"expand", 1}});
    files_tab = _card(tabs);
    options_tab = _card(tabs);
    activity_tab = _card(tabs);
    issues_tab = _card(tabs);
    interp_.call({tabs, "add", files_tab, "-text", "Library"});
    interp_.call({tabs, "add", options_tab, "-text", "Options"});
    interp_.call({tabs, "add", activity_tab, "-text", "Activity"});
    interp_.call({tabs, "add", issues_tab, "-text", "Needs attention"});
    build_library_page();
    build_activity_page();
    build_issues_page();

    // Packed last but placed before the notebook, so it keeps its strip when the window is short.
    const std::string footer = w.make("ttk::frame", main, {{"style", "TFrame"}});
    w.pack(footer, {{"side", "bottom"}, {"fill", "x"}, {"pady", pair(6, 0)}, {"before", tabs}});
    w.pack(w.make("ttk::label", footer,
                  {{"text", "Local copies  ·  Verified recovery  ·  Originals preserved"},
                   {"style", "Muted.TLabel"},
                   {"font", font(8)}}),
           {{"side", "left"}});
    report_btn = w.make("ttk::button", footer,
                        {{"text", "Open transfer report ↗"}, {"style", "Quiet.TButton"},
                         {"command", command([this] { _open_manifest(); })}});
    w.pack(report_btn, {{"side", "right"}});
}

void AppWindow::build_library_page() {
    WidgetMaker& w = widgets_;
    const std::string caption = w.make("ttk::frame", files_tab, {{"style", "Card.TFrame"}});
    // The rows above and below the library keep only a narrow gap: at a desktop's larger text
    // the window's height goes to whole rows of the library.
    w.pack(caption, {{"fill", "x"}, {"pady", pair(0, 2)}});
    preview_caption = w.make("ttk::label", caption,
                             {{"text", "Your photos and videos will appear here after a scan."},
                              {"style", "CardMuted.TLabel"},
                              {"font", font(9)},
                              {"wraplength", 480}});
    w.pack(preview_caption, {{"side", "left"}, {"fill", "x"}, {"expand", 1}});
    wrap_at_width(preview_caption, 480);
    w.pack(w.make("ttk::button", caption,
                  {{"text", "Missing files?"}, {"command", command([this] { _show_library_help(); })},
                   {"style", "Quiet.TButton"}}),
           {{"side", "right"}});
    library_filters = w.make("ttk::frame", files_tab, {{"style", "Card.TFrame"}});
    w.pack(library_filters, {{"fill", "x"}, {"pady", pair(0, 3)}});
    const std::string body = w.make("ttk::frame", files_tab, {{"style", "Card.TFrame"}});
    w.pack(body, {{"fill", "both"}, {"expand", 1}});

    const std::string latest = w.make("frame", body, {{"background", BG}, {"width", 180}});
    w.pack(latest, {{"side", "right"}, {"fill", "y"}, {"padx", pair(12, 0)}});
    interp_.call({"pack", "propagate", latest, 0});
    w.pack(w.make("label", latest,
                  {{"text", "LATEST SAVED"}, {"background", BG}, {"foreground", ACCENT}, {"font", font(8, true)}}),
           {{"pady", pair(10, 6)}});
    thumbnail_label = w.make("label", latest,
                             {{"text", "▧"}, {"background", BG}, {"foreground", "#397bc8"}, {"font", font(28)}});
    w.pack(thumbnail_label, {{"fill", "both"}, {"expand", 1}, {"padx", 6}});
    thumbnail_name = w.make("label", latest,
                            {{"text", "Your latest saved photo"},
                             {"background", BG},
                             {"foreground", MUTED},
                             {"font", font(8)},
                             {"wraplength", 162},
                             {"height", 2}});
    w.pack(thumbnail_name, {{"side", "bottom"}, {"before", thumbnail_label}, {"padx", 6}, {"pady", pair(2, 4)}});
    bind(thumbnail_label, "<Configure>", [this](std::span<const Obj>) {
        services_.theme.schedule_redraw(interp_, thumbnail_label, [this] { _render_thumbnail(); });
        return tk::Flow::proceed;
    });

    build_library_tree(body);
    file_details = w.make("ttk::label", files_tab,
                          {{"text", NO_LIBRARY_DETAILS},
                           {"style", "CardMuted.TLabel"},
                           {"font", font(8)},
                           {"wraplength", 720}});
    // Packed below the tree before it, so that a short window shrinks the tree, never this line.
    w.pack(file_details, {{"side", "bottom"}, {"fill", "x"}, {"pady", pair(2, 0)}, {"before", body}});
    wrap_at_width(file_details, 720);
    _build_options();
}

void AppWindow::build_activity_page() {
    WidgetMaker& w = widgets_;
    log = w.make("text", activity_tab,
                 {{"height", 4},
                  {"background", CARD},
                  {"foreground", MUTED},
                  {"relief", "flat"},
                  // Tk's own ring and selection are light grey; the log is never focused (it is
                  // disabled), and what the user selects in it shows as the library's chosen rows.
                  {"highlightthickness", 0},
                  {"selectbackground", "#164e7b"},
                  {"selectforeground", "#ffffff"},
                  {"inactiveselectbackground", LINE},
                  {"wrap", "word"},
                  {"font", Obj::list({window_theme::MONO_FONT_FAMILY(interp_), 9})},
                  {"state", "disabled"}});
    const std::string scroll =
        w.make("ttk::scrollbar", activity_tab, {{"orient", "vertical"}, {"command", Obj::list({log, "yview"})}});
    w.pack(scroll, {{"side", "right"}, {"fill", "y"}});
    w.pack(log, {{"fill", "both"}, {"expand", 1}});
    w.configure(log, {{"yscrollcommand", Obj::list({scroll, "set"})}});
    const std::array<std::pair<const char*, std::string_view>, 4> tags{
        {{"info", MUTED}, {"good", ACCENT}, {"err", "#bd3544"}, {"warn", "#976014"}}};
    for (const auto& [tag, colour] : tags) interp_.call({log, "tag", "configure", tag, "-foreground", colour});
}

void AppWindow::build_issues_page() {
    WidgetMaker& w = widgets_;
    const std::string caption = w.make("ttk::frame", issues_tab, {{"style", "Card.TFrame"}});
    w.pack(caption, {{"fill", "x"}, {"pady", pair(0, 8)}});
    issues_caption = w.make("ttk::label", caption, {{"text", "No issues to report."}, {"style", "CardMuted.TLabel"}});
    w.pack(issues_caption, {{"side", "left"}});
    retry_btn = w.make("ttk::button", caption,
                       {{"text", "Retry failed files"}, {"command", command([this] { _on_retry_failed(); })},
                        {"style", "TButton"}});
    w.pack(retry_btn, {{"side", "right"}});
    connection_help = w.make("ttk::frame", issues_tab, {{"style", "Card.TFrame"}});
    connection_help_label =
        w.make("ttk::label", connection_help, {{"text", ""}, {"style", "CardMuted.TLabel"}, {"wraplength", 600}});
    w.pack(connection_help_label, {{"side", "left"}, {"fill", "x"}, {"expand", 1}});
    w.pack(w.make("ttk::button", connection_help,
                  {{"text", "Apple connection help ↗"},
                   {"command", command([this] { services_.open_apple_devices_download(); })},
                   {"style", "TButton"}}),
           {{"side", "right"}});
    issues_tv = _tree(issues_tab, {{"name", "FILE / STEP", 190}, {"error", "WHAT HAPPENED", 400}});
    for (const char* sequence : {"<Double-1>", "<Return>"}) {
        bind(issues_tv, sequence, [this](std::span<const Obj>) {
            _show_issue_details();
            return tk::Flow::proceed;
        });
    }
    w.pack(w.make("ttk::label", issues_tab,
                  {{"text", "Double-click an issue, or select it and press Enter, for full details."},
                   {"style", "CardMuted.TLabel"},
                   {"font", font(8)}}),
           {{"anchor", "w"}, {"pady", pair(5, 0)}});
}

}  // namespace ky::classic
