// kydev update-check: the update client's check, as the new interface makes it.
#include "tests/tools/kydev_update.h"

#include <cstdio>
#include <exception>

#include "launcher/updates.h"
#include "launcher/version.h"

namespace kydev {

int run_update_check() {
    try {
        const auto update = ky::updates::check("kestrelyn", ky::version::VERSION, "Kestrelyn");
        if (update) std::printf("update %s %lld\n", update->version.c_str(), static_cast<long long>(update->size));
        else std::printf("no newer release\n");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kydev: %s\n", error.what());
        return 1;
    }
}

}  // namespace kydev
