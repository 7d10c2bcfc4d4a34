// A separate process for the single-instance tests.
//   single_instance_probe hold    prints "first=0|1", answers show requests with "shown", and on
//                                 end of input prints "calls=<n>" and exits
//   single_instance_probe signal  prints "first=0|1", sends one show request and exits
//   single_instance_probe spawn   prints "first=0|1", starts a child that outlives it (this
//                                 program with "linger", sharing its input), prints
//                                 "child=<pid>" and exits at once
//   single_instance_probe linger  reads its input to the end and exits; holds nothing itself
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/desktop/single_instance.h"

extern char** environ;

namespace {

// Starts this program again as "linger" with the same standard input, its output going nowhere
// so that it keeps no pipe of the test's open. Everything else it gets is what any child of the
// holder would inherit.
pid_t spawn_lingering_child() {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    const bool planned =
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    char program[] = "/proc/self/exe";
    char mode[] = "linger";
    char* argv[] = {program, mode, nullptr};
    pid_t pid = -1;
    const int spawned = planned ? ::posix_spawn(&pid, program, &actions, nullptr, argv, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

void read_input_to_the_end() {
    for (std::string line; std::getline(std::cin, line);) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "linger") == 0) {
        read_input_to_the_end();
        return 0;
    }
    ky::desktop::SingleInstance instance;
    std::printf("first=%d\n", instance.first() ? 1 : 0);
    std::fflush(stdout);
    if (std::strcmp(argv[1], "signal") == 0) {
        instance.show_existing();
        return 0;
    }
    if (std::strcmp(argv[1], "spawn") == 0) {
        const pid_t child = spawn_lingering_child();
        if (child < 0) return 3;
        std::printf("child=%d\n", static_cast<int>(child));
        std::fflush(stdout);
        return 0;
    }
    static std::atomic<int> calls{0};
    instance.on_show_request([] {
        ++calls;
        std::printf("shown\n");
        std::fflush(stdout);
    });
    read_input_to_the_end();
    std::printf("calls=%d\n", calls.load());
    std::fflush(stdout);
    return 0;
}
