#pragma once
// Running a program as a child of a test: environment changes, captured output, exit status, and
// an owner that ends the child when the test is done with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ky::testing {

struct ProgramResult {
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    std::string out;  // standard output
    std::string err;  // standard error
};

struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    // Changes to this process's environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> env;
};

class ChildProcess {
public:
    // Starts the program (searched in PATH when its name has no slash) with standard input from
    // /dev/null and standard output and error captured.
    explicit ChildProcess(const Launch& launch) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            throw std::runtime_error("pipe2 failed");
        }
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];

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
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        const int spawned = ::posix_spawnp(&pid_, texts[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (spawned != 0) {
            pid_ = -1;
            close_pipes();
            throw std::runtime_error("could not start " + texts[0] + ": " + std::strerror(spawned));
        }
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close_pipes();
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends a signal to the child (it is reaped by wait()).
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Reads standard output and error until the child closes them, then reaps it.
    ProgramResult wait() {
        ProgramResult result;
        drain(result);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error("waitpid failed");
        }
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

private:
    void drain(ProgramResult& result) {
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("poll failed");
            }
            read_some(fds[0], out_fd_, result.out);
            read_some(fds[1], err_fd_, result.err);
        }
    }

    static void read_some(const pollfd& polled, int& fd, std::string& into) {
        if (fd < 0 || polled.revents == 0) return;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }

    void close_pipes() {
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Runs a program to its end.
inline ProgramResult run_program(const Launch& launch) { return ChildProcess(launch).wait(); }

}  // namespace ky::testing
