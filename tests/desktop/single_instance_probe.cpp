// A separate process for the single-instance tests.
//   single_instance_probe hold    prints "first=0|1", answers show requests with "shown", and on
//                                 end of input prints "calls=<n>" and exits
//   single_instance_probe signal  prints "first=0|1", sends one show request and exits
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/desktop/single_instance.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ky::desktop::SingleInstance instance;
    std::printf("first=%d\n", instance.first() ? 1 : 0);
    std::fflush(stdout);
    if (std::strcmp(argv[1], "signal") == 0) {
        instance.show_existing();
        return 0;
    }
    static std::atomic<int> calls{0};
    instance.on_show_request([] {
        ++calls;
        std::printf("shown\n");
        std::fflush(stdout);
    });
    for (std::string line; std::getline(std::cin, line);) {
    }
    std::printf("calls=%d\n", calls.load());
    std::fflush(stdout);
    return 0;
}
