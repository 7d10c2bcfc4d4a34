#pragma once
// The one error type of the Tcl/Tk layer.

#include "core/error.h"

namespace ky::tk {

// A Tcl or Tk failure; the text is the interpreter's own message, or ours where the layer refuses
// a value (a word that is not a number where one is needed).
class TclError : public Error {
public:
    using Error::Error;
};

}  // namespace ky::tk
