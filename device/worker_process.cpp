#include "device/worker_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/worker_handover.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace ky::device_link {
namespace {

constexpr int CHILD_PIPE_FD = 3;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Frees posix_spawn's attribute objects however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) throw OsError(ENOMEM, "Could not start a device worker");
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw OsError(ENOMEM, "Could not start a device worker");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

void check_spawn(int status) {
    if (status != 0) throw OsError(status, std::string("Could not start a device worker: ") + std::strerror(status));
}

// The file of this library: the worker loads it to find its routine when the program itself
// opens the device layer only later (through an interface module). Never destroyed: a thread
// still opening a phone while the program exits starts its worker with it after the exit has run
// the destructors of static objects.
const std::string& own_library() {
    static const std::string* const path = new std::string([] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&own_library), &info) == 0 || !info.dli_fname) return std::string();
        char resolved[PATH_MAX];
        return std::string(::realpath(info.dli_fname, resolved) ? resolved : info.dli_fname);
    }());
    return *path;
}

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::start(int child_end, const std::string& routine) {
    // dup2 onto the same number would keep close-on-exec set, so move the end off 3 first.
    UniqueFd moved;
    if (child_end == CHILD_PIPE_FD) {
        moved.reset(::fcntl(child_end, F_DUPFD_CLOEXEC, 10));
        if (!moved) throw OsError::from_errno("Could not start a device worker");
        child_end = moved.get();
    }
    SpawnSetup setup;
    check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, child_end, CHILD_PIPE_FD));
    // Nothing else of ours reaches the worker, close-on-exec or not: a descriptor a library opened
    // without the flag (a photo being converted, say) would otherwise stay open in the worker for
    // its whole session.
    check_spawn(posix_spawn_file_actions_addclosefrom_np(&setup.actions, CHILD_PIPE_FD + 1));
    // The worker starts with no signal blocked and SIGPIPE at its default, whatever the spawning
    // thread had; it sets up its own handling first thing.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check_spawn(posix_spawnattr_setsigmask(&setup.attributes, &none));
    check_spawn(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
    // A session of its own: the signals a terminal sends to the program's process group (Ctrl+C,
    // its hang-up) are the program's to act on. The worker lives and ends by its parent's word,
    // and with its parent (its parent watch), never on its own reading of such a signal, which
    // the program would take for a dropped phone.
    check_spawn(posix_spawnattr_setflags(&setup.attributes,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));

    std::vector<std::string> words = {NAME, WORKER_ARGUMENT, WORKER_LIBRARY_PREFIX + own_library(),
                                      std::to_string(CHILD_PIPE_FD), routine,
                                      std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    check_spawn(posix_spawn(&pid, "/proc/self/exe", &setup.actions, &setup.attributes, argv.data(), environ));
    // The child is ours and unreaped, so its id cannot be reused before the pidfd holds it.
    UniqueFd pidfd(pidfd_open(pid));
    if (!pidfd) {
        const int saved = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw OsError(saved, std::string("Could not watch a device worker: ") + std::strerror(saved));
    }
    return std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, std::move(pidfd)));
}

WorkerProcess::~WorkerProcess() {
    kill();
    if (wait(0.5)) return;
    // Still not gone (stuck in the kernel): someone must reap it, but not us, here and now.
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    auto pidfd = std::make_shared<UniqueFd>(std::move(pidfd_));
    start_thread("device-reaper", [pidfd] {
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd->get()), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
    });
}

bool WorkerProcess::try_reap() {
    if (reaped_) return true;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
        // ECHILD: someone else reaped it (never us twice, the flag guards that).
        if (errno == ECHILD) {
            reaped_ = true;
            pidfd_.reset();
        }
        return reaped_;
    }
    if (info.si_pid == 0) return false;  // not exited yet
    reaped_ = true;
    pidfd_.reset();
    return true;
}

bool WorkerProcess::is_alive() {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    pollfd entry{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 0) <= 0) return true;
    try_reap();
    return false;
}

void WorkerProcess::kill() {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) {
        logger("device_link")->warn("Could not end device worker {}: {}", pid_, std::strerror(errno));
    }
}

bool WorkerProcess::wait(double timeout_seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (try_reap()) return true;
        fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);  // our own copy to poll without the lock
    }
    UniqueFd watch(fd);
    while (watch) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd entry{.fd = watch.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0 || (ready == 0 && left <= 0)) break;
        if (ready < 0 && errno != EINTR) break;
    }
    std::lock_guard lock(mutex_);
    return try_reap();
}

}  // namespace ky::device_link
