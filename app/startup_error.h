#pragma once
// The start-up error dialog "Unable to start Kestrelyn": what main shows when the interface
// could not start or failed.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace ky::entry {

inline constexpr const char* STARTUP_ERROR_TITLE = "Unable to start Kestrelyn";

// "Kestrelyn could not start.", a blank line, the error's text, a blank line, then
// "Diagnostic log:" and the log path on its own line, or "A diagnostic log could not be written.".
std::string _startup_error_text(const std::string& error_text, const std::optional<std::filesystem::path>& log_path);

// The text of an exception as the dialog shows it: what() of a std::exception, else empty.
std::string _error_text(const std::exception_ptr& error);

// Shows the dialog for `error` in a Tk message box of its own and returns once the user has
// dismissed it. When Tk or a display is missing, writes the same text to standard error when the
// process has one. Never throws an ordinary exception. Main thread.
void _show_startup_error(const std::exception_ptr& error);

}  // namespace ky::entry
