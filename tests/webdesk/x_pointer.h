#pragma once
// A person's mouse on the test's X server, through the XTEST extension: the pointer moves, the
// button goes down, stays down a while and comes up, as events of the server itself, so the
// toolkit and the page receive them as they receive a real mouse's. Xlib's macros stay in
// x_pointer.cpp, away from GoogleTest.

#include <chrono>

typedef struct _XDisplay Display;

namespace ky::webdesk::testing {

// The left button, pressed at (x, y) of the screen while this lives: released where it was
// pressed by release() or at the end. Throws std::runtime_error without a display or the XTEST
// extension.
class PressedButton {
  public:
    PressedButton(int x, int y);
    ~PressedButton();
    PressedButton(const PressedButton&) = delete;
    PressedButton& operator=(const PressedButton&) = delete;
    void release();

  private:
    Display* display_ = nullptr;
};

// A person's click at (x, y): pressed, held for `hold`, released.
void press_and_release(int x, int y, std::chrono::milliseconds hold);

}  // namespace ky::webdesk::testing
