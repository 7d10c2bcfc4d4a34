#pragma once
// The GTK main loop as a UiThread: work from other threads goes to GLib's default main context,
// which gtk_main (or the window host's loop) dispatches on the GTK thread.

#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ui_thread.h"

namespace ky::platform {

class GtkMainLoop : public UiThread {
  public:
    // Construct on the thread that initialised GTK and runs its main loop. Work that other threads
    // invoke waits until that loop dispatches it, so the loop must be running (or about to run)
    // until end() is called.
    GtkMainLoop();

    // From another thread: fails with ky::Error "The window's main loop has ended" once end() has
    // been called, also while waiting, instead of waiting for a loop that will never run the work.
    void invoke(std::function<void()> work) override;
    // After end(), the work is dropped.
    void post(std::function<void()> work) override;

    // Ends an invoke_async: with null when the work succeeded, else its error.
    using Done = std::function<void(std::exception_ptr error)>;
    // Runs `work` on the UI thread and waits until it has called `done` (on the UI thread, at once
    // or from a later callback of the loop), then throws the error given to `done`, if any. For
    // work that finishes in an asynchronous toolkit call. Fails like invoke once end() is called,
    // also while waiting; a `done` after that does nothing. On the UI thread itself the loop's
    // context is run until `done` is called. Any thread.
    void invoke_async(std::function<void(Done done)> work);

    // Marks the loop as gone: every invoke waiting for it fails now, every later one at once, and
    // queued work that has not started never runs. Call when the loop has returned for good
    // (on the UI thread, after gtk_main). Any thread; later calls do nothing.
    void end();

    bool on_ui_thread() const noexcept { return std::this_thread::get_id() == owner_; }

  private:
    struct Queue;
    std::thread::id owner_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace ky::platform
