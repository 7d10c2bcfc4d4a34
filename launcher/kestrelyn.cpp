// The program Kestrelyn.

#include <cstdio>

#include "launcher/launch.h"

int main(int argc, char** argv) {
    // The back end must be chosen before any part of the application reads the variable.
    if (!ky::launcher::native_device_hook()) {
        std::fputs("Kestrelyn: the device back end could not be selected.\n", stderr);
        return 1;
    }
    ky::launcher::end_process(ky::launcher::launch(argc, argv));
}
