#include "app/fatal_signal_log.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/log.h"

namespace ky::diagnostics {
namespace {

std::atomic<int> g_log_fd{-1};
// Seconds east of UTC, taken at install: localtime_r is not safe inside a signal handler.
std::atomic<long> g_utc_offset{0};
std::atomic<bool> g_installed{false};
// The thread whose entry writes the last words (0: none yet), and whether it is done writing.
std::atomic<pid_t> g_writer{0};
std::atomic<bool> g_written{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the handler may only use atomics that need no lock");

constexpr int MAX_FRAMES = 64;

struct FatalSignal {
    int number;
    const char* name;
    const char* meaning;
};

constexpr FatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV", "invalid memory access"}, {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"},     {SIGFPE, "SIGFPE", "arithmetic fault"},
    {SIGABRT, "SIGABRT", "abort"},
};

// A line built in a fixed buffer, without allocating.
class Line {
  public:
    void text(const char* text) {
        while (*text && used_ < sizeof buffer_) buffer_[used_++] = *text++;
    }
    // `value` in decimal, at least `width` digits.
    void number(std::uint64_t value, int width = 1) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < 20);
        while (count < width) digits[count++] = '0';
        while (count > 0 && used_ < sizeof buffer_) buffer_[used_++] = digits[--count];
    }
    void hex(std::uintptr_t value) {
        text("0x");
        bool started = false;
        for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xf;
            if (!digit && !started && shift > 0) continue;
            started = true;
            const char c[2] = {"0123456789abcdef"[digit], '\0'};
            text(c);
        }
    }
    void write_to(int fd) const {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t written = ::write(fd, buffer_ + done, used_ - done);
            if (written <= 0) return;
            done += static_cast<std::size_t>(written);
        }
    }

  private:
    char buffer_[512];
    std::size_t used_ = 0;
};

// "YYYY-MM-DD HH:MM:SS,mmm" in local time, as the log's lines begin.
void local_time(Line& line) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + g_utc_offset.load();
    std::int64_t days = seconds / 86400;
    std::int64_t of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    line.number(static_cast<std::uint64_t>(year), 4);
    line.text("-");
    line.number(static_cast<std::uint64_t>(month), 2);
    line.text("-");
    line.number(static_cast<std::uint64_t>(day), 2);
    line.text(" ");
    line.number(static_cast<std::uint64_t>(of_day / 3600), 2);
    line.text(":");
    line.number(static_cast<std::uint64_t>(of_day / 60 % 60), 2);
    line.text(":");
    line.number(static_cast<std::uint64_t>(of_day % 60), 2);
    line.text(",");
    line.number(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
}

// The thread's name as the log writes it: the system keeps the first 15 bytes of ours.
void thread_name(Line& line) {
    if (::syscall(SYS_gettid) == ::getpid()) {
        line.text("MainThread");
        return;
    }
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name) == 0 && name[0]) {
        line.text(name);
    } else {
        line.text("Thread-");
        line.number(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    }
}

// Ends the process by the signal's default action (a core dump where the system keeps them),
// whoever handles the signal now and however the handler was entered. Returning would not do: a
// handler installed after ours (JavaScriptCore's) passes the faults it does not own on to ours and
// returns, so the faulting instruction runs again and the fault comes back for ever.
[[noreturn]] void end_by(int number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    (void)::sigaction(number, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)::raise(number);
    // Only a signal whose default is to be ignored could come back here; none of ours is.
    ::_exit(128 + number);
}

// A second entry (another thread's fault, or a handler in front of ours calling it again) writes
// nothing. From another thread it lets the first finish its lines, for a bounded time, since the
// first ends the process as soon as they are written.
[[noreturn]] void end_after_the_first(int number) {
    if (g_writer.load() != static_cast<pid_t>(::syscall(SYS_gettid))) {
        const timespec pause{0, 10 * 1000 * 1000};
        for (int waited = 0; waited < 200 && !g_written.load(); ++waited) ::nanosleep(&pause, nullptr);
    }
    end_by(number);
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
    pid_t none = 0;
    if (!g_writer.compare_exchange_strong(none, static_cast<pid_t>(::syscall(SYS_gettid))))
        end_after_the_first(number);
    int fd = g_log_fd.load();
    if (fd < 0) fd = STDERR_FILENO;

    const FatalSignal* fatal = nullptr;
    for (const FatalSignal& candidate : FATAL_SIGNALS)
        if (candidate.number == number) fatal = &candidate;
    Line line;
    local_time(line);
    line.text(" CRITICAL [");
    thread_name(line);
    line.text("] Kestrelyn: Fatal signal ");
    line.text(fatal ? fatal->name : "?");
    line.text(" (");
    line.text(fatal ? fatal->meaning : "unknown");
    line.text(")");
    // A fault the processor raised carries its address; a signal sent by a process does not.
    if ((number == SIGSEGV || number == SIGBUS) && info && info->si_code > 0) {
        line.text(" at ");
        line.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    line.text("; the program ends. The stack of the thread that received it:\n");
    line.write_to(fd);

    void* frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);
    ::backtrace_symbols_fd(frames, count, fd);
    g_written.store(true);
    end_by(number);
}

}  // namespace

void publish_fatal_signal_log(int fd) { g_log_fd.store(fd); }

void withdraw_fatal_signal_log(int fd) { g_log_fd.compare_exchange_strong(fd, -1); }

void install_fatal_signal_log() {
    if (g_installed.exchange(true)) return;

    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) g_utc_offset.store(local.tm_gmtoff);

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in a handler.
    void* warm_up[1];
    (void)::backtrace(warm_up, 1);

    // A stack overflow leaves no stack to run the handler on: give this thread one of its own.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    const bool has_stack = ::sigaltstack(&stack, nullptr) == 0;

    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // Reset on entry, so that a fault inside the handler itself ends the process at once.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | (has_stack ? SA_ONSTACK : 0);
    for (const FatalSignal& fatal : FATAL_SIGNALS) {
        if (::sigaction(fatal.number, &action, nullptr) != 0)
            logger("Kestrelyn")->warn("A crash on {} would not be logged: {}", fatal.name, std::strerror(errno));
    }
}

}  // namespace ky::diagnostics
