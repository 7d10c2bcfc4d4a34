#pragma once
// Running a program as a child of a test: environment changes, captured output read line by line
// or whole, an optional pipe to its input, exit status (waited for without or with a limit), and an
// owner that ends the child when the test is done with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

extern char** environ;

namespace ky::testing {

struct ProgramResult {
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    std::string out;  // standard output
    std::string err;  // standard error
};

// Which process group the child is in.
enum class ProcessGroup {
    ours,  // this process's, as a child usually is
    own,   // a new one led by the child, as a shell starts a job: signal_group() reaches it whole
};

struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    // Changes to this process's environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> env;
    ProcessGroup group = ProcessGroup::ours;
};

// Where the child's standard input comes from.
enum class Input {
    null_device,  // /dev/null
    pipe,         // a pipe the test holds until close_stdin() or the end of the child
};

class ChildProcess {
public:
    // Starts the program (searched in PATH when its name has no slash) with standard output and
    // error captured.
    explicit ChildProcess(const Launch& launch, Input input = Input::null_device) {
        auto [out_read, out_write] = make_pipe();
        auto [err_read, err_write] = make_pipe();
        UniqueFd in_read;
        if (input == Input::pipe) std::tie(in_read, stdin_) = make_pipe();
        out_ = std::move(out_read);
        err_ = std::move(err_read);

        std::vector<std::string> texts{launch.program.string()};
        texts.insert(texts.end(), launch.args.begin(), launch.args.end());
        std::vector<char*> argv;
        for (std::string& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::size_t equals = text.find('=');
            if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& [name, value] : launch.env) {
            if (value) merged[name] = *value;
            else merged.erase(name);
        }
        std::vector<std::string> env_texts;
        for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& text : env_texts) envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("posix_spawn_file_actions_init failed");
        posix_spawnattr_t attributes;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw std::runtime_error("posix_spawnattr_init failed");
        }
        own_group_ = launch.group == ProcessGroup::own;
        const bool planned =
            (in_read ? posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO)
                     : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO) == 0 &&
            (!own_group_ || (posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
                             posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0));
        const int spawned =
            planned ? ::posix_spawnp(&pid_, texts[0].c_str(), &actions, &attributes, argv.data(), envp.data()) : ENOMEM;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("could not start " + texts[0] + ": " + std::strerror(spawned));
        }
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            // Its own group goes whole, with whatever the child started in it.
            ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends a signal to the child (it is reaped by wait()).
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Sends a signal to every process of the child's own group (ProcessGroup::own), as a terminal
    // sends Ctrl+C to its foreground job. True when it was sent.
    bool signal_group(int number) { return own_group_ && pid_ > 0 && ::kill(-pid_, number) == 0; }

    // The next line of standard output, or none at its end or when nothing comes within the limit.
    std::optional<std::string> read_line(int timeout_ms = 10000) {
        for (;;) {
            if (const std::size_t end = line_buffer_.find('\n'); end != std::string::npos) {
                std::string line = line_buffer_.substr(0, end);
                line_buffer_.erase(0, end + 1);
                return line;
            }
            if (!out_) return std::nullopt;
            pollfd ready{out_.get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, timeout_ms);
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            read_some(ready, out_, line_buffer_);
        }
    }

    // Ends the child's standard input (with Input::pipe).
    void close_stdin() { stdin_.reset(); }

    // Reads standard output and error until the child closes them, then reaps it. The output
    // starts with what read_line() has read but not returned.
    ProgramResult wait() { return *wait_until(std::nullopt); }

    // As wait(), but none when the child has not closed its output and ended within `limit`: it
    // then runs on (the owner still ends it), and what it wrote so far is kept for the next wait.
    std::optional<ProgramResult> wait_for(std::chrono::milliseconds limit) {
        return wait_until(std::chrono::steady_clock::now() + limit);
    }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // poll()'s timeout for what is left until the deadline: -1 (none) without one.
    static int poll_timeout(const Deadline& deadline) {
        if (!deadline) return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    std::optional<ProgramResult> wait_until(const Deadline& deadline) {
        if (!drain(deadline) || !ended_by(deadline)) return std::nullopt;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error("waitpid failed");
        }
        pid_ = -1;
        ProgramResult result;
        result.out = std::exchange(line_buffer_, {});
        result.err = std::exchange(err_text_, {});
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // Whether the child has ended (without reaping it) by the deadline; without one, waitpid()
    // does the waiting.
    bool ended_by(const Deadline& deadline) const {
        if (!deadline) return true;
        const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (!process) throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
        for (;;) {
            pollfd ended{process.get(), POLLIN, 0};
            const int polled = ::poll(&ended, 1, poll_timeout(deadline));
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0) throw std::runtime_error("poll failed");
            return polled > 0;
        }
    }

    static std::pair<UniqueFd, UniqueFd> make_pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        return {UniqueFd(ends[0]), UniqueFd(ends[1])};
    }

    // Reads standard output (after what read_line() left) and error until the child closes both;
    // false when the deadline comes first.
    bool drain(const Deadline& deadline) {
        while (out_ || err_) {
            pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
            const int polled = ::poll(fds, 2, poll_timeout(deadline));
            if (polled < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("poll failed");
            }
            if (polled == 0) return false;
            read_some(fds[0], out_, line_buffer_);
            read_some(fds[1], err_, err_text_);
        }
        return true;
    }

    // Appends what one read gives; closes the descriptor at the end of the stream or on an error.
    static void read_some(const pollfd& polled, UniqueFd& fd, std::string& into) {
        if (!fd || polled.revents == 0) return;
        char buffer[4096];
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            fd.reset();
        }
    }

    pid_t pid_ = -1;
    bool own_group_ = false;
    UniqueFd stdin_, out_, err_;
    std::string line_buffer_;  // standard output read and not yet returned
    std::string err_text_;     // standard error read by a wait that has not returned it yet
};

// Runs a program to its end.
inline ProgramResult run_program(const Launch& launch) { return ChildProcess(launch).wait(); }

}  // namespace ky::testing
