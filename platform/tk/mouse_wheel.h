#pragma once
// The mouse wheel as Tk reports it: <MouseWheel> carries a delta of 120 a notch, positive away
// from the user; X11 sends buttons 4 and 5 instead, one notch each.

namespace ky::tk {

// The scroll, in units, of a wheel turn of `delta`: minus delta / 120 truncated toward zero, so a
// part of a notch scrolls nothing (C++ division truncates; Tcl's would floor).
inline int wheel_units(int delta) { return -(delta / 120); }

}  // namespace ky::tk
