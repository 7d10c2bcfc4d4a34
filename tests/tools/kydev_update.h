#pragma once

namespace kydev {

// Checks for a newer release as the program does (TALLOWIND_UPDATE_URL may name a test manifest)
// and prints "update <version> <size>" or "no newer release"; on failure the error's text on
// standard error. Returns the exit status.
int run_update_check();

}  // namespace kydev
