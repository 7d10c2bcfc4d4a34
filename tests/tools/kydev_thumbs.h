#pragma once

#include <string>

namespace kydev {

// `kydev thumbs CACHE_DIR [--size 360|1600]`: scans the phone, asks the thumbnail service for
// every item at that size, prints "ready ID SIZE ok|none" as each is reported and then
// "thumbs: N made, M without preview". `argv[0]` is "thumbs". Returns the exit status.
int run_thumbs(int argc, char** argv);

}  // namespace kydev
