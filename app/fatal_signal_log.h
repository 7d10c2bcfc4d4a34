#pragma once
// The last words of a process that dies of a fatal signal (an invalid memory access, a bus error,
// an illegal instruction, an arithmetic fault or an abort): one CRITICAL line in the log's own
// format, then the stack of the thread that received the signal, one frame a line, written
// straight into the open log file, once per process. The handler then ends the process itself by
// the signal's default action (with a core dump where the system keeps them), so that a crash is
// never silent in the log and never repeats, even when a handler installed later (JavaScriptCore
// installs one for SIGSEGV) passes the fault on to ours and returns.
//
// The handler runs only async-signal-safe calls and lock-free atomics: write, clock_gettime,
// prctl, gettid, nanosleep, sigaction, pthread_sigmask, raise, _exit, backtrace (loaded ahead, at
// install) and backtrace_symbols_fd. It allocates nothing and takes no lock of ours.

namespace ky::diagnostics {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, with an alternate signal
// stack for the calling thread so that a stack overflow there is reported too. Takes the local
// time's offset from UTC now, for the line's time. Main thread, at start-up; later calls do
// nothing.
void install_fatal_signal_log();

// Where the handler writes: the log file's descriptor while it is open, standard error while no
// log file is. The log file publishes its descriptor on every open and withdraws it before every
// close (a withdrawal of a descriptor that is no longer the published one changes nothing). Any
// thread.
void publish_fatal_signal_log(int fd);
void withdraw_fatal_signal_log(int fd);

}  // namespace ky::diagnostics
