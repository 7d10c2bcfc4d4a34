/*
 * Chains the driver check to at most two message boxes: detected support ends the call without a
 * box, otherwise a question decides whether the setup guide is opened. Nothing is kept between
 * calls, so each one probes anew.
 */
#include "watch/driver_setup.h"

#include <string>

#include "platform/tk/message_box.h"

namespace ky::driver_check {

void offer_driver_setup(tk::Interpreter& interp, std::string_view parent, const CheckOptions& options,
                        const UriOpener& open) {
    if (sanity_check_apple_drivers(options)) return;
    const bool wanted = tk::ask_yes_no(
        interp, parent, "Set up your iPhone connection",
        "Apple device support wasn't detected on this PC.\n\n"
        "Install the usbmuxd package to set up the USB connection. Your package manager will handle "
        "installation and any administrator prompts.\n\n"
        "Open Apple's official setup page now?\n\n"
        "If usbmuxd is already installed, choose No and try scanning; some installations cannot be detected "
        "here.");
    if (!wanted) return;
    // The address is shown only after a failed open; an empty `open` is passed on and selects
    // GIO's launch.
    if (!open_apple_devices_download(open)) {
        tk::show_info(interp, parent, "Apple device setup",
                      "Open this address in your browser:\n\n" + APPLE_DEVICES_HELP_URL());
    }
}

}  // namespace ky::driver_check
