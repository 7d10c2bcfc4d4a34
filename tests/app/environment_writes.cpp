// Preloaded into the real program by start_order_test: every change to the process's environment
// (setenv, unsetenv, putenv, clearenv) and every process started with posix_spawn, each written as
// one line to the file named by KY_ENVIRONMENT_WRITES, with the threads that ran at that moment:
//
//     <pid> TAB write|spawn TAB <variable or program> TAB <name of each thread, main first, by TAB>
//
// Each call then goes on to the C library's own. A line is one write(2) to a file opened for
// appending, so that lines of threads that write at once stay whole.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int record_file() {
    static const int fd = [] {
        const char* path = std::getenv("KY_ENVIRONMENT_WRITES");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    return fd;
}

// The name of each thread of this process, the main thread first.
std::string thread_names() {
    std::string names;
    const std::string own = std::to_string(::getpid());
    auto name_of = [](const std::string& task) {
        std::string name;
        if (FILE* comm = std::fopen(("/proc/self/task/" + task + "/comm").c_str(), "re")) {
            char text[64] = {};
            if (std::fgets(text, sizeof text, comm)) name = text;
            std::fclose(comm);
        }
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    };
    names += "\t" + name_of(own);
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks))
            if (task->d_name[0] != '.' && own != task->d_name) names += "\t" + name_of(task->d_name);
        ::closedir(tasks);
    }
    return names;
}

void record(const char* what, const char* name) {
    const int fd = record_file();
    if (fd < 0) return;
    std::string named = name ? name : "";
    // A variable given whole ("NAME=value") is recorded by its name.
    named = named.substr(0, named.find('='));
    const std::string line = std::to_string(::getpid()) + "\t" + what + "\t" + named + thread_names() + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
}

template <typename Function>
Function next(const char* symbol) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
    static const auto real = next<int (*)(const char*, const char*, int)>("setenv");
    record("write", name);
    return real(name, value, overwrite);
}

int unsetenv(const char* name) {
    static const auto real = next<int (*)(const char*)>("unsetenv");
    record("write", name);
    return real(name);
}

int putenv(char* text) {
    static const auto real = next<int (*)(char*)>("putenv");
    record("write", text);
    return real(text);
}

int clearenv() {
    static const auto real = next<int (*)()>("clearenv");
    record("write", "(all)");
    return real();
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static const auto real =
        next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[])>("posix_spawn");
    record("spawn", path);
    return real(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static const auto real =
        next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[])>("posix_spawnp");
    record("spawn", file);
    return real(pid, file, actions, attributes, argv, envp);
}

}  // extern "C"
