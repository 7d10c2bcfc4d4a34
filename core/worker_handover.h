#pragma once
// The device layer runs its worker processes by starting this program again with the worker's
// own arguments. main (and every test executable) calls hand_over_worker() before anything else;
// in a worker process it runs the registered routine and returns its exit status.
//
// A worker's command line is: <name> WORKER_ARGUMENT [WORKER_LIBRARY_PREFIX<library>] <routine
// arguments...>. The library is the shared library that registers the routine when it is loaded,
// so a program that opens it only later (main opens the interface modules with dlopen) still
// hands its workers over.

#include <optional>
#include <string>
#include <vector>

namespace ky {

// The first argument that marks a device worker process.
inline constexpr const char* WORKER_ARGUMENT = "--kestrelyn-device-worker";
// Prefix of the optional second argument naming the library to load for the routine.
inline constexpr const char* WORKER_LIBRARY_PREFIX = "--kestrelyn-worker-library=";

// The routine gets the arguments after WORKER_ARGUMENT (and the library) and returns the exit status.
using WorkerRoutine = int (*)(const std::vector<std::string>& arguments);

// Registered by the device layer when it is loaded (a static initialiser), or by a test.
void register_worker_routine(WorkerRoutine routine);

// When argv[1] is WORKER_ARGUMENT: puts /dev/null on any closed standard descriptor
// (guard_standard_streams), loads the named library unless a routine is registered already,
// runs the routine and returns its status (127 when there is none). Otherwise returns nothing and
// the program starts as usual.
std::optional<int> hand_over_worker(int argc, char** argv);

}  // namespace ky
