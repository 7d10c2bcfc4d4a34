#include "platform/end_signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "core/error.h"

namespace ky::platform {
namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int SIGNAL_COUNT = sizeof END_SIGNALS / sizeof END_SIGNALS[0];

// What the handler reads. Lock-free atomics only: the handler may interrupt any code.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_received{false};
std::atomic<int> g_write_end{-1};
// Handlers inside their write, so that the pipe is closed only once none may still use it.
std::atomic<int> g_writing{0};
struct sigaction g_previous[SIGNAL_COUNT];
bool g_taken[SIGNAL_COUNT];

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void note_end_signal(int signal) {
    const int saved_errno = errno;
    g_received.store(true);
    g_writing.fetch_add(1);
    // A full pipe already holds enough to wake its loop: the byte is dropped, never waited for.
    if (const int fd = g_write_end.load(); fd >= 0) {
        const auto number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    g_writing.fetch_sub(1);
    errno = saved_errno;
}

void restore() noexcept {
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        if (std::exchange(g_taken[i], false)) ::sigaction(END_SIGNALS[i], &g_previous[i], nullptr);
}

}  // namespace

EndSignalPipe::EndSignalPipe() {
    if (g_installed.exchange(true)) throw Error("The program's end signals are already taken.");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_installed.store(false);
        throw OsError::from_errno("The program cannot take the system's end signals");
    }
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
    g_received.store(false);
    g_write_end.store(write_end_.get());

    struct sigaction action {};
    action.sa_handler = note_end_signal;
    // Interrupted calls of other threads go on; each signal waits for the other two's handler.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : END_SIGNALS) sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (::sigaction(END_SIGNALS[i], &action, &g_previous[i]) != 0) {
            const OsError error = OsError::from_errno(std::string("The program cannot take ") +
                                                      end_signal_name(END_SIGNALS[i]) + " from the system");
            restore();
            g_write_end.store(-1);
            g_installed.store(false);
            throw error;
        }
        g_taken[i] = true;
    }
}

EndSignalPipe::~EndSignalPipe() {
    restore();
    g_write_end.store(-1);
    // A handler that read the descriptor before it was withdrawn finishes its one write first.
    while (g_writing.load() > 0) std::this_thread::yield();
    write_end_.reset();
    read_end_.reset();
    g_installed.store(false);
}

std::vector<int> EndSignalPipe::take() {
    std::vector<int> signals;
    unsigned char numbers[64];
    for (;;) {
        const ssize_t got = ::read(read_end_.get(), numbers, sizeof numbers);
        if (got > 0) {
            signals.insert(signals.end(), numbers, numbers + got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return signals;  // empty for now (EAGAIN); the write end never closes first
    }
}

bool end_signal_received() noexcept { return g_received.load(); }

const char* end_signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace ky::platform
