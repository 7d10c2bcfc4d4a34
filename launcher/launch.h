#pragma once
// What the program Kestrelyn does: select the device back end, hand the command line to ky::main
// and end with its result.

namespace ky::launcher {

// The variable through which the device back-end facade picks its back end, and our value for it.
inline constexpr const char* PHONE_BRIDGE_VARIABLE = "KESTRELYN_PHONE_BRIDGE";
inline constexpr const char* PHONE_BRIDGE = "libimobiledevice";

// Sets KESTRELYN_PHONE_BRIDGE to "libimobiledevice" in the process environment, replacing any
// value it had, so every child process inherits it too. Returns false when the environment could
// not be changed (out of memory). Call before any other thread exists.
bool native_device_hook();

// Calls ky::main with the arguments after the program name, in order and unchanged, and returns
// its result as the exit status. An exit request from main (help, a bad command line, the end of
// a device worker) becomes the exit status it carries.
int launch(int argc, char** argv);

// Ends the process with `status` once main has returned, without running static destructors:
// threads the interfaces never join (a scan, a transfer coordinator, a preview loader) may still
// be inside libimobiledevice or libvips, and must not meet a destroyed global. The log writes each
// record as it comes, so only the standard streams are flushed first.
[[noreturn]] void end_process(int status);

}  // namespace ky::launcher
