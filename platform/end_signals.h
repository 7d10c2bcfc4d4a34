#pragma once
// The system's requests that the program end (SIGTERM at logout, shutdown or `kill`, SIGINT from
// Ctrl+C in a terminal, SIGHUP when that terminal goes), delivered on the GTK thread instead of
// ending the process where it stands, so that the program can close as the user's own close
// would. While an EndSignals lives, these signals no longer end the process by themselves.

#include <functional>
#include <memory>

#include "platform/end_signal_pipe.h"

namespace ky::platform {

class EndSignals {
  public:
    // Called on the GTK thread (by its main loop) with the signal's number, once per signal.
    using Handler = std::function<void(int signal)>;

    // GTK thread (the loop that dispatches GLib's default main context). Throws ky::Error when
    // the signals cannot be taken.
    explicit EndSignals(Handler handler);
    // Gives the signals back their course. GTK thread.
    ~EndSignals();
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

    struct Delivery;

  private:
    std::unique_ptr<Delivery> delivery_;
    unsigned source_ = 0;
};

}  // namespace ky::platform
