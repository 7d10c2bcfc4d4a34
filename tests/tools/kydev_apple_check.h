#pragma once

namespace kydev {

// `kydev apple-check`: runs the Apple support check and prints "status: <status>" and the log
// line it writes. `argv[0]` is "apple-check". Returns the exit status.
int run_apple_check(int argc, char** argv);

}  // namespace kydev
