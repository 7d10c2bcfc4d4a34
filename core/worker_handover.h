#pragma once
// The device layer runs its worker processes by starting this program again with the worker's
// own arguments. main (and every test executable) calls hand_over_worker() before anything else;
// in a worker process it runs the registered routine and returns its exit status.

#include <optional>
#include <string>
#include <vector>

namespace ky {

// The first argument that marks a device worker process.
inline constexpr const char* WORKER_ARGUMENT = "--kestrelyn-device-worker";

// The routine gets the arguments after WORKER_ARGUMENT and returns the exit status.
using WorkerRoutine = int (*)(const std::vector<std::string>& arguments);

// Registered by the device layer when it is loaded (a static initialiser), or by a test.
void register_worker_routine(WorkerRoutine routine);

// When argv[1] is WORKER_ARGUMENT: runs the routine and returns its status (127 when none is
// registered). Otherwise returns nothing and the program starts as usual.
std::optional<int> hand_over_worker(int argc, char** argv);

}  // namespace ky
