#pragma once
// The GTK main loop as a UiThread: work from other threads goes to GLib's default main context,
// which gtk_main (or the window host's loop) dispatches on the GTK thread.

#include <thread>

#include "platform/ui_thread.h"

namespace ky::platform {

class GtkMainLoop : public UiThread {
  public:
    // Construct on the thread that initialised GTK and runs its main loop. Work that other threads
    // invoke waits until that loop dispatches it, so the loop must be running (or about to run).
    GtkMainLoop();

    void invoke(std::function<void()> work) override;
    void post(std::function<void()> work) override;

    bool on_ui_thread() const noexcept { return std::this_thread::get_id() == owner_; }

  private:
    std::thread::id owner_;
};

}  // namespace ky::platform
