#include "launcher/launch.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "app/main.h"
#include "core/error.h"

namespace ky::launcher {

bool native_device_hook() { return ::setenv(PHONE_BRIDGE_VARIABLE, PHONE_BRIDGE, 1) == 0; }

int launch(int argc, char** argv) {
    const std::vector<std::string> arguments(argc > 1 ? argv + 1 : argv, argv + argc);
    try {
        return ky::main(arguments);
    } catch (const ExitRequest& request) {
        return request.status;
    }
}

}  // namespace ky::launcher
