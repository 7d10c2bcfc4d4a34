#pragma once
// kydev webdesk-flow: the new interface's application object driven as its window would drive
// it, with every page event printed as one JSON line. The program's device watch chooses the phone
// (USB first); --serial names the phone set up for automatic backup with --auto.

#include <string>

namespace kydev {

struct WebdeskFlow {
    // The event that ends the flow: "library" (the library's phase), "saved" (the first "saved"
    // after the library) or "done" (the flow then starts a transfer of every library item once
    // that "saved" is in, as the page would, and ends at its "done" phase).
    std::string until = "library";
    // Automatic backup: `serial` is stored in `auto_backup` before the watch starts, the flow
    // calls nothing itself and ends after the phase that follows "done" (at "done" while the
    // window counts as shown, since only a hidden window leaves it by itself).
    bool automatic = false;
    bool background = false;  // the window counts as hidden
    std::string serial;
    double timeout = 120;  // seconds before giving up
    std::string dest;      // the destination setting
};

// Returns 0 after the target event, 1 after a failed scan or a transfer with errors or items
// neither copied nor skipped, 2 at the time-out.
int run_webdesk_flow(const WebdeskFlow& flow);

}  // namespace kydev
