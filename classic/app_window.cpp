#include "classic/app_window.h"

#include <utility>

#include "classic/palette.h"
#include "classic/window_theme.h"
#include "core/log.h"
#include "platform/tk/binding.h"
#include "platform/tk/tcl_error.h"

namespace ky::classic {
namespace {

const std::shared_ptr<spdlog::logger>& gui_log() {
    static const std::shared_ptr<spdlog::logger> log = logger("gui");
    return log;
}

}  // namespace

AppWindow::AppWindow(ClassicServices services)
    : services_(std::move(services)), interp_(tk::Interpreter::create_with_tk()) {
    interp_.set_error_hook([this](const std::exception_ptr& error) { report_callback_exception(error); });
    interp_.call({"wm", "title", ".", "Kestrelyn"});
    interp_.call({"wm", "geometry", ".", WindowSize::DEFAULT.text()});
    interp_.call({"wm", "minsize", ".", WindowSize::MINIMUM.width, WindowSize::MINIMUM.height});
    interp_.call({".", "configure", "-background", window_theme::BG});
    // Only the window itself: inner widgets being mapped (a tab page shown) leave the frame alone.
    bind(
        ".", "<Map>",
        [this](std::span<const tk::Obj> args) {
            if (args[0].text() == ".") services_.theme.style_title_bar(interp_, ".");
            return tk::Flow::proceed;
        },
        {"%W"}, tk::BindMode::add);
    set_window_icon();

    _cancel_event = std::make_shared<Event>();
    _events = std::make_shared<EventChannel>();
    // The callbacks hold only the channel: a report that arrives after the window is gone lands
    // in a queue nobody reads.
    _presence =
        services_.make_presence_watcher([channel = _events](long generation, std::optional<bool> present) {
            channel->post(window_events::PresenceProbe{generation, present});
        });
    // The phone plugged in, for the device line before any scan and after a lost phone returns.
    if (services_.make_device_watch)
        _device_watch = services_.make_device_watch([channel = _events](const SeenDevice& seen) {
            channel->post(window_events::DeviceSeen{seen});
        });
    _thumbnail_loader =
        services_.make_thumbnail_loader([channel = _events](const std::string& path, DecodedImage image) {
            channel->post(window_events::Thumbnail{path, std::move(image)});
        });
    _photo_loader = services_.make_photo_loader(
        [channel = _events](int token, DecodedImage image, const std::optional<std::string>& error) {
            channel->post(window_events::Lightbox{token, std::move(image), error});
        });

    _build_styles();
    _build_ui();
    // Tk maps the window once everything waiting for idle time has run, this too.
    interp_.call({"after", "idle", command([this] { fit_to_contents(); })});
    _refresh_controls();
    _pump_events();
    interp_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", command([this] { _on_close(); })});
    // Lower-case keys only: Shift+Ctrl+R is another key and does nothing.
    bind(".", "<Control-r>", [this](std::span<const tk::Obj>) {
        _on_scan();
        return tk::Flow::proceed;
    });
    bind(".", "<Control-o>", [this](std::span<const tk::Obj>) {
        _on_browse();
        return tk::Flow::proceed;
    });
    _append_log("Welcome. Connect your iPhone or iPad, unlock it, and tap Trust when asked.");
}

AppWindow::~AppWindow() = default;

void AppWindow::fit_to_contents() {
    auto requested = [this](const char* query) {
        interp_.call({"update", "idletasks"});
        return static_cast<int>(interp_.call({"winfo", query, "."}).to_int());
    };
    // The window's own request comes from its laid-out contents, so finish the layout first.
    const WindowSize needed{requested("reqwidth"), requested("reqheight")};
    // Where the fonts are larger than the pixels around them (a desktop's text density), the
    // height the window opens at gives the library its rows and the sidebar what a scan puts in
    // it, as far as the screen allows: the window manager keeps a window within that.
    interp_.call({files_tv, "configure", "-height", LIBRARY_ROWS_SHOWN});
    const int with_rows = requested("reqheight");
    interp_.call({files_tv, "configure", "-height", LIBRARY_ROWS_LEAST});
    const int screen = static_cast<int>(interp_.call({"wm", "maxsize", "."}).elements().at(1).to_int());
    const int height = std::min(std::max(with_rows, sidebar_height_after_scan()), screen);
    const WindowSize shown = WindowSize::DEFAULT.at_least({needed.width, height});
    const WindowSize smallest = WindowSize::MINIMUM.at_least(needed);
    if (shown != WindowSize::DEFAULT) interp_.call({"wm", "geometry", ".", shown.text()});
    if (smallest != WindowSize::MINIMUM) interp_.call({"wm", "minsize", ".", smallest.width, smallest.height});
}

int AppWindow::sidebar_height_after_scan() {
    // The longest texts a scan puts in the storage box: a phone of a terabyte and more, and its
    // system version and battery.
    const std::string storage = storage_var->text();
    const std::string detail = device_detail_var->text();
    storage_var->set("0000.0 of 0000.0 GB used\n0000.0 GB free");
    device_detail_var->set("iOS 00.0.0  ·  100% battery");
    interp_.call({"update", "idletasks"});
    const int needed = packed_height_needed(interp_, interp_.call({"winfo", "parent", storage_box}).text());
    storage_var->set(storage);
    device_detail_var->set(detail);
    return needed;
}

void AppWindow::set_window_icon() {
    // X11 takes no .ico file; the PNG of the same picture, for every toplevel of the program.
    const std::filesystem::path icon = services_.resource_folder() / "ui_assets" / "kestrelyn.png";
    std::error_code missing;
    if (!std::filesystem::exists(icon, missing)) return;
    try {
        const std::string image = interp_.call({"image", "create", "photo", "-file", icon.string()}).text();
        try {
            interp_.call({"wm", "iconphoto", ".", "-default", image});
        } catch (const tk::TclError&) {
            interp_.call({"image", "delete", image});
            throw;
        }
        // The window manager keeps its own copy of the pixels.
        interp_.call({"image", "delete", image});
    } catch (const tk::TclError& error) {
        gui_log()->debug("The window icon could not be set: {}", error.what());
    }
}

std::string AppWindow::command(std::function<void()> action) {
    commands_.push_back(tk::Command::create(interp_, [action = std::move(action)](std::span<const tk::Obj>) {
        action();
        return tk::Flow::proceed;
    }));
    return commands_.back().name();
}

void AppWindow::bind(const std::string& tag, std::string_view sequence,
                     std::function<tk::Flow(std::span<const tk::Obj>)> action,
                     std::initializer_list<std::string_view> codes, tk::BindMode mode) {
    commands_.push_back(tk::Command::create(interp_, std::move(action)));
    tk::bind(interp_, tag, sequence, commands_.back(), codes, mode);
}

tk::Obj AppWindow::font(int size, bool bold) {
    const std::string& family = window_theme::FONT_FAMILY(interp_);
    if (bold) return tk::Obj::list({family, size, "bold"});
    return tk::Obj::list({family, size});
}

void AppWindow::withdraw() { interp_.call({"wm", "withdraw", "."}); }

void AppWindow::update_idletasks() { interp_.call({"update", "idletasks"}); }

void AppWindow::update() { interp_.call({"update"}); }

void AppWindow::_post(WindowEvent event) { _events->post(std::move(event)); }

void AppWindow::_append_log(const std::string& text, const std::string& tag) { append_log(*_events, text, tag); }

}  // namespace ky::classic
