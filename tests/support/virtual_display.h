#pragma once
// A private X display for a test: an Xvfb server that picks a free display number itself
// (-displayfd), so tests running in parallel never race for one, and that ends with the object.
// It claims 96 dots per inch unless asked for another density, so that Tk's point sizes come out
// at the pixel sizes the windows were designed for. Its keys never repeat by themselves: a key
// that xdotool presses and releases through XTEST is a single press however long the machine makes
// xdotool wait between the two, where the server's auto-repeat would add a press for every 40 ms
// past 660 ms (a second Tab that moves the focus one control too far).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/unique_fd.h"

extern char** environ;

namespace ky::testing {

class VirtualDisplay {
public:
    // `screen` is width x height x depth; `dpi` the density the server reports, from which Tk
    // works out how many pixels a point is.
    explicit VirtualDisplay(const std::string& screen = "1400x1000x24", int dpi = 96) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        UniqueFd read_end(pipe_fds[0]);
        UniqueFd write_end(pipe_fds[1]);
        constexpr int DISPLAY_FD = 3;  // where the server writes its display number
        std::vector<std::string> texts{"Xvfb", "-displayfd", std::to_string(DISPLAY_FD), "-screen", "0", screen,
                                       "-dpi", std::to_string(dpi), "-nolisten", "tcp", "-r"};
        std::vector<char*> argv;
        for (std::string& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("posix_spawn_file_actions_init failed");
        const bool planned = posix_spawn_file_actions_adddup2(&actions, write_end.get(), DISPLAY_FD) == 0 &&
                             posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                             posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                             posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
        const int spawned = planned ? ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) : ENOMEM;
        posix_spawn_file_actions_destroy(&actions);
        write_end.reset();  // only the server holds it now, so its end shows as end of file here
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("could not start Xvfb: ") + std::strerror(spawned));
        }
        // The server writes the number once it accepts connections; end of file means it failed.
        std::string number;
        char c = 0;
        for (;;) {
            const ssize_t got = ::read(read_end.get(), &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || c == '\n') break;
            number += c;
        }
        if (number.empty()) {
            stop();
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = ":" + number;
    }

    ~VirtualDisplay() { stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // The value for DISPLAY, e.g. ":1".
    const std::string& name() const { return name_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace ky::testing
