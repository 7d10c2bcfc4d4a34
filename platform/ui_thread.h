#pragma once
// The thread that owns a window's toolkit objects, as seen by code on other threads.

#include <functional>

namespace ky::platform {

class UiThread {
  public:
    virtual ~UiThread() = default;
    // Runs `work` on the UI thread and waits until it has run; runs it at once when called on the
    // UI thread itself. An exception thrown by `work` comes back to the caller. Any thread.
    virtual void invoke(std::function<void()> work) = 0;
    // Queues `work` on the UI thread and returns at once; its exceptions are not reported to
    // anyone, so it must not throw. Any thread.
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace ky::platform
