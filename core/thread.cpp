/*
 * Starts threads whose function runs inside a wrapper that first sets the thread's name and then
 * catches whatever escapes. The name lives in a thread-local text, while the hook that receives
 * escaped exceptions is one atomic pointer for the whole process.
 */
#include "core/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/error.h"

namespace ky {
namespace {

std::string initial_name() {
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // On Linux the first thread's id equals the process id.
    if (tid == ::getpid()) return "MainThread";
    return "Thread-" + std::to_string(tid);
}

thread_local std::string t_name = initial_name();

void default_hook(const std::string& thread_name, std::exception_ptr error) {
    std::fprintf(stderr, "Exception in thread %s:\n%s\n", thread_name.c_str(), describe_exception(error).c_str());
}

std::atomic<ThreadExceptionHook> g_hook{&default_hook};

std::function<void()> wrap(std::string name, std::function<void()> fn) {
    return [name = std::move(name), fn = std::move(fn)] {
        set_current_thread_name(name);
        try {
            fn();
        } catch (const ExitRequest&) {
            // A thread that asks the process to exit just ends; nothing is logged.
        } catch (...) {
            // The hook is read only now, so one installed after this thread started still gets its
            // exception.
            g_hook.load()(name, std::current_exception());
        }
    };
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    t_name = name;
    // The kernel keeps 15 bytes and the terminator.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

const std::string& current_thread_name() { return t_name; }

void start_thread(std::string name, std::function<void()> fn) {
    std::thread(wrap(std::move(name), std::move(fn))).detach();
}

std::jthread start_joinable_thread(std::string name, std::function<void()> fn) {
    return std::jthread(wrap(std::move(name), std::move(fn)));
}

// A null hook restores the default, so wrap can call the stored pointer without a check.
void set_thread_exception_hook(ThreadExceptionHook hook) { g_hook.store(hook ? hook : &default_hook); }

ThreadExceptionHook thread_exception_hook() { return g_hook.load(); }

}  // namespace ky
