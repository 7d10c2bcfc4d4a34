#pragma once
// The system's requests that the program end (SIGTERM at logout, shutdown or `kill`, SIGINT from
// Ctrl+C in a terminal, SIGHUP when that terminal goes), caught by a handler that only notes that
// one came and writes its number into a pipe: an event loop watches the pipe's read end and closes
// the program as the user's own close would. While an EndSignalPipe lives, these signals no longer
// end the process by themselves, whatever their course was before. The event loops' own wrappers
// (`EndSignals` of the GTK loop and of the Tk loop) are built on it.

#include <vector>

#include "core/unique_fd.h"

namespace ky::platform {

class EndSignalPipe {
public:
    // Any thread. Throws OsError when the pipe or a handler cannot be set up, and Error while
    // another EndSignalPipe lives (a process has one set of handlers).
    EndSignalPipe();
    // Gives the signals back the course they had before. The thread that made it.
    ~EndSignalPipe();
    EndSignalPipe(const EndSignalPipe&) = delete;
    EndSignalPipe& operator=(const EndSignalPipe&) = delete;

    // The end to watch for reading; open while this object lives.
    int read_end() const noexcept { return read_end_.get(); }
    // The signals that came since the last call, oldest first; empty when none did. Never blocks.
    std::vector<int> take();

private:
    UniqueFd read_end_;
    UniqueFd write_end_;
};

// Whether one of these signals has come since the newest EndSignalPipe was made. True from the
// moment the signal is caught, before any loop has read the pipe: what ends with the program at
// the same moment (a child process of the same process group takes a terminal's Ctrl+C too) can
// then be told from a fault. Any thread.
bool end_signal_received() noexcept;

// The signal's name ("SIGTERM"), for the log.
const char* end_signal_name(int signal);

}  // namespace ky::platform
