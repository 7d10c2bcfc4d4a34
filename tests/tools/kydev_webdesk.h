#pragma once
// kydev webdesk-flow: the new interface's application object driven as its window would drive
// it, with every page event printed as one JSON line. The program's device watch chooses the phone
// (USB first), so --serial does not apply.

#include <string>

namespace kydev {

struct WebdeskFlow {
    std::string until = "library";  // the event that ends the flow successfully
    double timeout = 120;           // seconds before giving up
    std::string dest;               // the destination setting
};

// Returns 0 after the target event, 1 after a failed scan, 2 at the time-out.
int run_webdesk_flow(const WebdeskFlow& flow);

}  // namespace kydev
