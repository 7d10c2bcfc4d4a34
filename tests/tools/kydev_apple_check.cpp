// `kydev apple-check`: the Apple support check as the classic window runs it after a failed scan.
#include "tests/tools/kydev_apple_check.h"

#include <cstdio>
#include <string>

#include "watch/driver_check.h"

namespace kydev {

int run_apple_check(int argc, char** /*argv*/) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: kydev apple-check\n");
        return 2;
    }
    const auto [detected, details] = ky::driver_check::sanity_check_with_details();
    std::printf("status: %s\n%s\n", details["status"].get<std::string>().c_str(),
                ky::driver_check::_log_text(details).c_str());
    return 0;
}

}  // namespace kydev
