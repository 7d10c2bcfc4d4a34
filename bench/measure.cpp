/*
 * Runs a command as a child process and reports its time, memory, sync calls and output. measure
 * holds the forked child at a pipe until the counters and the memory sampler are attached, then
 * releases it and starts the clock. It drains both output pipes, reaps the child, and then reaps
 * descendants that were handed over to this process. That last step and the sampler's view of
 * orphans depend on become_subreaper having been called first. The spare child is left out of
 * both.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/thread.h"

extern char** environ;

namespace ky::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpu_of(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }

// An owned descriptor.
class Fd {
public:
    // A value of -1 means nothing is owned. The move operations empty their source through
    // release, so one descriptor is not closed twice.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The children of one process (all its threads), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The error code forms are used because the process can end while its tasks are listed; the
    // children found so far are then returned.
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        pid_t child = 0;
        while (in >> child) found.push_back(child);
    }
    return found;
}

// The process and all its descendants.
std::vector<pid_t> tree_of(pid_t root) {
    // The list grows while it is walked, level by level, which is why the loop uses an index:
    // push_back could invalidate an iterator.
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t child : children_of(tree[i])) tree.push_back(child);
    }
    return tree;
}

// Proportional set size in KiB (resident pages shared with others counted in part).
long long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps out longer names such as "Pss_Dirty:". For "Pss:   1234 kB", stoll skips
        // the blanks, stops at the unit and gives 1234. A process that has already gone counts as
        // 0.
        if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
    }
    return 0;
}

// Samples the summed Pss of the case's processes: the child's tree plus orphans that were
// reparented to this process (anything of ours but the spare child).
class MemorySampler {
public:
    MemorySampler(pid_t child, pid_t spare)
        : thread_(start_joinable_thread("bench-memory", [this, child, spare] {
              while (!done_.load()) {
                  long long total = 0;
                  std::set<pid_t> seen;
                  std::vector<pid_t> roots{child};
                  for (pid_t orphan : children_of(::getpid())) {
                      if (orphan != spare && orphan != child) roots.push_back(orphan);
                  }
                  for (pid_t root : roots) {
                      for (pid_t pid : tree_of(root)) {
                          // A process can turn up under two roots if it is reparented between two
                          // readings of /proc, so each pid is added once per sample.
                          if (seen.insert(pid).second) total += pss_kib(pid);
                      }
                  }
                  peak_kib_ = std::max(peak_kib_.load(), total);
                  // A peak that rises and falls between two samples is not seen.
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })) {}
    ~MemorySampler() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double peak_mib() const { return static_cast<double>(peak_kib_.load()) / 1024.0; }

private:
    std::atomic<bool> done_{false};
    std::atomic<long long> peak_kib_{0};
    // Declared last so that the flag and the peak exist before the thread that uses them starts.
    std::jthread thread_;
};

// Counters of the sync system calls, attached to one process and inherited by its descendants.
// sync_file_range is left out: the copy uses it only to start writeback early, which makes
// nothing durable and waits for no disk.
class SyncCounters {
public:
    explicit SyncCounters(pid_t pid) {
        for (const char* name : {"sys_enter_fsync", "sys_enter_fdatasync", "sys_enter_syncfs"}) {
            long long id = -1;
            for (const char* base : {"/sys/kernel/tracing/events/syscalls/", "/sys/kernel/debug/tracing/events/syscalls/"}) {
                std::ifstream in(std::string(base) + name + "/id");
                if (in >> id) break;
                // A failed extraction can leave 0 in id, which would pass the check below as a
                // found tracepoint.
                id = -1;
            }
            if (id < 0) {
                // All or nothing: with one counter unavailable the others are dropped too, so
                // total() reports no value instead of a sum that is too low.
                fds_.clear();
                return;
            }
            perf_event_attr attr{};
            attr.size = sizeof attr;
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.config = static_cast<__u64>(id);
            // Covers only processes forked after the counter is opened, so it has to be attached
            // before the command runs.
            attr.inherit = 1;
            const long fd = ::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) {
                fds_.clear();
                return;
            }
            fds_.emplace_back(static_cast<int>(fd));
        }
    }
    std::optional<long long> total() const {
        if (fds_.empty()) return std::nullopt;
        long long sum = 0;
        for (const auto& fd : fds_) {
            unsigned long long value = 0;
            if (::read(fd.get(), &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
            sum += static_cast<long long>(value);
        }
        return sum;
    }

private:
    std::vector<Fd> fds_;
};

// Reads both pipes until they close (the child and everything that inherited them ended).
void drain(int out, int err, std::string& output, std::string& errors) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? output : errors).append(buffer, static_cast<std::size_t>(n));
                // Keeps only the tail of a long error stream: at 70000 bytes the first 53616 go
                // and 16384 stay. Standard output is kept whole, since it carries the figures.
                if (errors.size() > 65536) errors.erase(0, errors.size() - 16384);
            } else if (n == 0 || errno != EINTR) {
                // poll ignores a negative descriptor, so the other pipe can still be waited for.
                // An interrupted read leaves the pipe open for the next round.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

void become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw OsError::from_errno("prctl(PR_SET_CHILD_SUBREAPER)");
}

Usage measure(const Command& command, pid_t spare) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& extra : command.extra_env) {
        // The name is compared with its "=", so "LANG=C" replaces LANG but leaves LANGUAGE alone.
        // Extra entries must have the form NAME=value; without "=" the prefix is empty and matches
        // every variable.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env_text.push_back(extra);
    }
    // The pointers lead into the strings above, so those vectors must not change from here on.
    // Both arrays are built before the fork because the child may not allocate.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int go[2], out[2], err[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw OsError::from_errno("pipe2");
    }
    Fd go_read(go[0]), go_write(go[1]), out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);

    const pid_t child = ::fork();
    if (child < 0) throw OsError::from_errno("fork");
    if (child == 0) {
        // Only async-signal-safe calls until exec: wait for the counters, then run.
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // With this as standard input the command reads end of file at once instead of waiting for
        // a terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    go_read.reset();
    // While this process held a write end, drain would never see the pipes close.
    out_write.reset();
    err_write.reset();

    SyncCounters syncs(child);
    MemorySampler memory(child, spare);
    const auto start = Clock::now();
    if (::write(go_write.get(), "x", 1) != 1) throw OsError::from_errno("write");
    go_write.reset();

    Usage usage;
    drain(out_read.get(), err_read.get(), usage.output, usage.errors);
    int status = 0;
    rusage used{};
    // The usage covers the child and those descendants it waited for itself; others are added in
    // the loop below.
    while (::wait4(child, &status, 0, &used) < 0) {
        if (errno != EINTR) throw OsError::from_errno("wait4");
    }
    usage.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    usage.cpu_seconds = cpu_of(used);
    // Follows the shell's convention: a child killed by signal 9 gives 137. A failed exec shows as
    // 127.
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // Descendants that outlived the child were handed to us: wait for them (they end with their
    // parent) and count their time too.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto left = children_of(::getpid());
        std::erase(left, spare);
        if (left.empty() || Clock::now() > limit) break;
        for (pid_t pid : left) {
            rusage orphan{};
            // WNOHANG keeps one orphan that is still running from blocking the loop past its
            // limit. Wall time is already fixed, so this wait does not add to it.
            if (::wait4(pid, &status, WNOHANG, &orphan) == pid) usage.cpu_seconds += cpu_of(orphan);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joining the thread first makes the peak final before it is read.
    memory.stop();
    usage.peak_mib = memory.peak_mib();
    usage.syncs = syncs.total();
    return usage;
}

}  // namespace ky::bench
