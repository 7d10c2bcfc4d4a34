#pragma once
// A person's mouse on the test's X server, through the XTEST extension: the pointer moves, the
// button goes down, stays down a moment and comes up, as events of the server itself, so the
// toolkit and the page receive them as they receive a real mouse's. Xlib's macros stay in
// x_pointer.cpp, away from GoogleTest.

#include <chrono>

namespace ky::webdesk::testing {

// Moves the pointer to (x, y) of the screen, presses the left button, holds it for `hold` and
// releases it there. Throws std::runtime_error without a display or the XTEST extension.
void press_and_release(int x, int y, std::chrono::milliseconds hold);

}  // namespace ky::webdesk::testing
