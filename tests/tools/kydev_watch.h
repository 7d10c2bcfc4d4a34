#pragma once

namespace kydev {

// `kydev watch [--passes N] [--interval S]`: runs the device watch with its defaults but the
// interval, prints every record it publishes as one JSON line and stops after N passes (none:
// runs until killed). `argv[0]` is "watch". Returns the exit status.
int run_watch(int argc, char** argv);

}  // namespace kydev
