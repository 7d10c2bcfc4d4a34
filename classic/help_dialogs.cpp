// The two help texts: how to connect a phone (a message box) and why the library can hold fewer
// files than the phone's Photos app shows (a small dialog with a link to Apple's guide).

#include <memory>
#include <vector>

#include "classic/app_window.h"
#include "classic/palette.h"
#include "platform/tk/binding.h"
#include "platform/tk/widget_slots.h"

namespace ky::classic {
namespace {

// Apple's support article on importing iPhone photos to a computer.
constexpr const char* LIBRARY_HELP_ADDRESS = "https://support.apple.com/en-us/HT201302";

constexpr const char* CONNECTION_HELP =
    "1. Connect your device directly to this PC with a data-capable USB cable.\n\n"
    "2. Unlock your device and tap Trust if prompted.\n\n"
    "3. Make sure usbmuxd is installed and can see your device.\n\n"
    "4. Keep your device unlocked and select Scan my device.\n\n"
    "Only photos and videos stored on the device are available. Download iCloud-only originals onto the "
    "device "
    "first.\n\n"
    "If a transfer stops, reconnect and use the same destination and options to resume. See Activity or the "
    "diagnostic log for details.";

constexpr const char* LIBRARY_HELP =
    "Photos can show your entire iCloud library. Kestrelyn counts the media files currently exposed by your "
    "device.\n\n"
    "With Optimize iPhone Storage enabled, many originals remain in iCloud. A completed scan can therefore "
    "contain "
    "fewer photos and videos.\n\n"
    "To copy them through this app, choose Download and Keep Originals in your iCloud Photos settings, allow "
    "the "
    "downloads to finish, then scan again. This needs enough free space on your iPhone.\n\n"
    "If the library will not fit on your phone, use iCloud.com in your browser to download those originals "
    "directly to your PC. Also check the filters in Library.";

// The dialog's commands live in a slot of the dialog and go when it is destroyed.
constexpr std::string_view COMMANDS_SLOT = "_commands";

}  // namespace

void AppWindow::_show_help() {
    services_.show_info(interp_, "Connect your iPhone or iPad", CONNECTION_HELP);
}

void AppWindow::_show_library_help() {
    WidgetMaker& w = widgets_;
    const std::string dialog = w.make("toplevel", ".", {{"background", window_theme::CARD}});
    auto commands = std::make_shared<std::vector<tk::Command>>();
    tk::set_slot(interp_, dialog, COMMANDS_SLOT, commands);
    auto command = [&](std::function<void()> action) {
        commands->push_back(
            tk::Command::create(interp_, [action = std::move(action)](std::span<const tk::Obj>) {
                action();
                return tk::Flow::proceed;
            }));
        return commands->back().name();
    };
    interp_.call({"wm", "title", dialog, "Why the file count can differ"});
    interp_.call({"wm", "resizable", dialog, 0, 0});
    interp_.call({"wm", "transient", dialog, "."});

    const std::string body = w.make("ttk::frame", dialog, {{"style", "Card.TFrame"}, {"padding", 24}});
    w.pack(body, {{"fill", "both"}, {"expand", 1}});
    w.pack(w.make("ttk::label", body,
                  {{"text", "Where are the rest of my memories?"}, {"style", "Section.TLabel"}}),
           {{"anchor", "w"}, {"pady", pair(0, 14)}});
    w.pack(
        w.make("ttk::label", body,
               {{"text", LIBRARY_HELP}, {"wraplength", 480}, {"justify", "left"}, {"style", "Card.TLabel"}}),
        {{"anchor", "w"}});
    const std::string buttons = w.make("ttk::frame", body, {{"style", "Card.TFrame"}});
    w.pack(buttons, {{"fill", "x"}, {"pady", pair(20, 0)}});
    // The dialog stays open: the user may come back to it after reading the guide.
    w.pack(w.make("ttk::button", buttons,
                  {{"text", "Apple’s import guide ↗"},
                   {"command", command([this] { services_.open_address(LIBRARY_HELP_ADDRESS); })}}),
           {{"side", "left"}});
    const std::string close_dialog = command([this, dialog] { interp_.call({"destroy", dialog}); });
    // Bound on the dialog, whose tag every widget in it carries: Escape closes it wherever the focus is.
    tk::bind(interp_, dialog, "<Escape>", commands->back());
    w.pack(w.make("ttk::button", buttons,
                  {{"text", "Got it"}, {"style", "Accent.TButton"}, {"command", close_dialog}}),
           {{"side", "right"}});
    interp_.call({"grab", "set", dialog});
}

}  // namespace ky::classic
