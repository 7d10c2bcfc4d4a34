#pragma once
// The process's diagnostic log (Kestrelyn.log in a per-user folder, rotating) and the hooks that
// log every exception no code handled. main calls setup_logging and install_exception_hooks once,
// on the main thread, before any other thread exists; the interfaces ask get_log_path.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ky::diagnostics {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Sets up the log once; returns the log file's path, or none when no file could be made
// (then records go to standard error, or nowhere). Later calls return the first result.
std::optional<std::filesystem::path> setup_logging();

// The active log file, or none.
std::optional<std::filesystem::path> get_log_path();

// Logs exceptions that escape a named thread (ERROR "Unhandled background error in <name>") or
// the main thread (CRITICAL "Unhandled application error", from a std::terminate handler).
void install_exception_hooks();

// The candidate log folders in order, each worked out only when asked for.
std::vector<std::function<std::filesystem::path()>> _log_directories();

// The per-user fallback folder under the system's temporary folder: named with the user id,
// mode 0700, refused when it is a link or belongs to someone else. Throws OsError.
std::filesystem::path _private_temp_folder();

// The hooks themselves, exposed for tests.
void _uncaught_exception(std::exception_ptr error);
void _uncaught_thread_exception(const std::string& thread_name, std::exception_ptr error);

}  // namespace ky::diagnostics
