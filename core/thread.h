#pragma once
// Named threads. Every thread of the program starts here, so that the log can show its full
// name and an exception escaping it reaches the thread hook instead of ending the process.

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace ky {

// Starts a detached thread. Whatever `fn` touches must be owned by it (shared_ptr), since the
// thread may outlive its starter.
void start_thread(std::string name, std::function<void()> fn);

// Starts a thread that the caller joins (or that joins itself when the returned object dies).
std::jthread start_joinable_thread(std::string name, std::function<void()> fn);

// The full name of the calling thread: "MainThread" for the process's first thread, the given
// name for threads started above, "Thread-<tid>" for any other.
const std::string& current_thread_name();

// Renames the calling thread (for the log, and the first 15 bytes for the operating system).
void set_current_thread_name(const std::string& name);

// Called with the thread's name and the exception that escaped its function. The default writes
// to standard error; diagnostics replaces it with one that logs. An ExitRequest ending a thread
// never reaches it.
using ThreadExceptionHook = void (*)(const std::string& thread_name, std::exception_ptr error);
void set_thread_exception_hook(ThreadExceptionHook hook);
ThreadExceptionHook thread_exception_hook();

}  // namespace ky
