#include "core/worker_handover.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace ky {
namespace {
std::atomic<WorkerRoutine> g_routine{nullptr};
}

void register_worker_routine(WorkerRoutine routine) { g_routine.store(routine); }

std::optional<int> hand_over_worker(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], WORKER_ARGUMENT) != 0) return std::nullopt;
    const WorkerRoutine routine = g_routine.load();
    if (!routine) {
        std::fprintf(stderr, "Kestrelyn: no device worker routine is available in this program.\n");
        return 127;
    }
    return routine(std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace ky
