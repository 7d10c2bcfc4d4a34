#include "launcher/launch.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main.h"
#include "core/error.h"

namespace ky::launcher {

bool native_device_hook() { return ::setenv(PHONE_BRIDGE_VARIABLE, PHONE_BRIDGE, 1) == 0; }

int launch(int argc, char** argv) {
    // argv[0] is the program name; a process may also be started with no argv at all.
    const int first = argc > 0 ? 1 : 0;
    const std::vector<std::string> arguments(argv + first, argv + argc);
    try {
        return ky::main(arguments);
    } catch (const ExitRequest& request) {
        return request.status;
    }
}

void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace ky::launcher
