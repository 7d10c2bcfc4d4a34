#pragma once
// The text of an error as the window shows it, one rule for the whole window.

#include <exception>
#include <string>

namespace ky::classic {

// The error's own text; the bare name of its kind ("ScanError") when that text is empty; "unknown
// error" for anything that is not a std::exception.
std::string error_text(const std::exception_ptr& error);

}  // namespace ky::classic
