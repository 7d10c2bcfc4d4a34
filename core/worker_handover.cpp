#include "core/worker_handover.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/standard_streams.h"

namespace ky {
namespace {
std::atomic<WorkerRoutine> g_routine{nullptr};
}

void register_worker_routine(WorkerRoutine routine) { g_routine.store(routine); }

std::optional<int> hand_over_worker(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], WORKER_ARGUMENT) != 0) return std::nullopt;
    // A worker started with standard output or error closed would hand them to the first phone
    // connection it opens.
    guard_standard_streams();
    int first = 2;
    const std::size_t prefix = std::strlen(WORKER_LIBRARY_PREFIX);
    if (argc > 2 && std::strncmp(argv[2], WORKER_LIBRARY_PREFIX, prefix) == 0) {
        first = 3;
        // Loading the library registers its routine; it stays loaded for the life of the worker.
        if (!g_routine.load() && !::dlopen(argv[2] + prefix, RTLD_NOW | RTLD_GLOBAL)) {
            std::fprintf(stderr, "Kestrelyn: %s\n", ::dlerror());
        }
    }
    const WorkerRoutine routine = g_routine.load();
    if (!routine) {
        std::fprintf(stderr, "Kestrelyn: no device worker routine is available in this program.\n");
        return 127;
    }
    return routine(std::vector<std::string>(argv + first, argv + argc));
}

}  // namespace ky
