#pragma once

namespace kydev {

// `kydev lightbox FILE`: the start-up self-check's preview request for a local photo (token 1, no
// device id, "USB", "/DCIM/" + its name, its size, FILE as the local copy). Prints
// "lightbox: WxH in S s" (or the failure text) and then whether the worker ended within 2 s of stop.
// Returns the exit status: 0 only for a picture and an ended worker.
int run_lightbox(int argc, char** argv);

}  // namespace kydev
