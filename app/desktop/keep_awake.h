#pragma once
// Keeps the computer from going to sleep, on its own or when idle, while a scope lasts, through a
// logind inhibitor lock ("sleep:idle", who "Kestrelyn").

namespace ky::desktop {

// The request belongs to the calling thread: a scope is entered and left on one thread, and
// guards on different threads are independent. The guard keeps no count: leaving any guard on a
// thread withdraws that thread's request, also when an outer guard on that thread is still open.
// Without a system bus or logind it does nothing; it never throws and logs nothing.
class KeepAwake {
  public:
    KeepAwake();   // the scope begins
    ~KeepAwake();  // the scope ends; an exception that ends it passes on unchanged
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;
};

}  // namespace ky::desktop
