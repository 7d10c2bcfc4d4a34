/*
 * Sets up the log file and the last-resort handlers for exceptions nobody caught. Logging tries a
 * list of folders in order and falls back to standard error or to a sink that discards everything.
 * The handlers write to the log first and then pass the error to whichever handler was there
 * before. One shared state holds the log's path and those earlier handlers.
 */
#include "app/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/null_sink.h>

#include "app/data_paths.h"
#include "app/rotating_log_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/standard_streams.h"
#include "core/thread.h"

namespace fs = std::filesystem;

namespace ky::diagnostics {
namespace {

struct State {
    std::optional<fs::path> log_path;
    bool handler_attached = false;
    std::terminate_handler original_terminate = nullptr;
    ThreadExceptionHook original_thread_hook = nullptr;
    bool hooks_installed = false;
};

State& state() {
    static State s;
    return s;
}

void terminate_handler() {
    // This is null when terminate was called without an active exception, which the function below
    // allows for.
    std::exception_ptr error = std::current_exception();
    _uncaught_exception(error);
    // A terminate handler must not return to its caller.
    std::abort();
}

}  // namespace

// Returns functions instead of paths, so the temporary folder is created and checked only when the
// folder before it could not be used.
std::vector<std::function<fs::path()>> _log_directories() {
    return {
        [] {
            const char* state_home = std::getenv("XDG_STATE_HOME");
            fs::path base = state_home && *state_home ? fs::path(state_home)
                                                      : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") /
                                                            ".local" / "state";
            return base / data_paths::NAME / "logs";
        },
        [] { return _private_temp_folder() / "logs"; },
    };
}

fs::path _private_temp_folder() {
    const uid_t uid = ::getuid();
    const fs::path folder = fs::temp_directory_path() / (std::string(data_paths::NAME) + "-" + std::to_string(uid));
    // An existing folder is accepted here for now; mkdir leaves its owner and mode as they were,
    // so they are checked below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw OsError::from_errno("Cannot create " + folder.string());
    struct stat info {};
    // lstat does not follow links, so a link to a directory is reported as a link and fails the
    // S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0) throw OsError::from_errno("Cannot inspect " + folder.string());
    // The mask 077 picks out the group and other permission bits: mode 0700 gives 0 and passes,
    // while 0755 gives 055 and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0)
        throw OsError(EPERM, "Refusing the shared temporary folder " + folder.string() +
                                 ": it is a link, not ours or open to other users");
    return folder;
}

std::optional<fs::path> setup_logging() {
    State& s = state();
    // A sink is attached once per process. Later calls repeat the first result, including an empty
    // path when no file could be opened.
    if (s.handler_attached) return s.log_path;
    for (const auto& candidate : _log_directories()) {
        fs::path folder;
        std::shared_ptr<RotatingLogFile> sink;
        // Choosing the folder, creating it and opening the file share one try block, so a failure
        // of either caught type in any of them moves on to the next candidate.
        try {
            folder = candidate();
            fs::create_directories(folder);
            sink = std::make_shared<RotatingLogFile>(folder / (std::string(data_paths::NAME) + ".log"),
                                                     LOG_MAX_BYTES, LOG_BACKUP_COUNT);
        } catch (const OsError&) {
            continue;
        } catch (const fs::filesystem_error&) {
            continue;
        }
        attach_log_sink(sink);
        s.handler_attached = true;
        s.log_path = sink->path();
        return s.log_path;
    }
    if (has_standard_error()) {
        attach_log_sink(std::make_shared<BareStderrSink>());
    } else {
        attach_log_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
    }
    s.handler_attached = true;
    logger("root")->warn("A diagnostic log could not be created in the user profile or temporary folder.");
    return std::nullopt;
}

std::optional<fs::path> get_log_path() { return state().log_path; }

void _uncaught_exception(std::exception_ptr error) {
    bool exit_request = false;
    if (error) {
        try {
            // Rethrowing is how the type behind an exception_ptr is found out. An ExitRequest is
            // an intended exit, so it is not logged as an error.
            std::rethrow_exception(error);
        } catch (const ExitRequest&) {
            exit_request = true;
        } catch (...) {
        }
    }
    if (!exit_request) log_exception(*logger("Kestrelyn"), spdlog::level::critical, "Unhandled application error", error);
    // The comparison with our own handler prevents endless recursion, should it ever be the one
    // stored as the original.
    if (has_standard_error() && state().original_terminate &&
        state().original_terminate != &terminate_handler) {
        state().original_terminate();
    }
}

void _uncaught_thread_exception(const std::string& thread_name, std::exception_ptr error) {
    log_exception(*logger("Kestrelyn"), spdlog::level::err,
                  "Unhandled background error in " + (thread_name.empty() ? std::string("worker") : thread_name),
                  error);
    const ThreadExceptionHook original = state().original_thread_hook;
    if (has_standard_error() && original && original != &_uncaught_thread_exception)
        original(thread_name, error);
}

void install_exception_hooks() {
    State& s = state();
    // The earlier handlers are saved on the first call only, since a second call would find our
    // own in their place. Setting ours is repeated every time, which restores them if something
    // else has replaced them.
    if (!s.hooks_installed) {
        s.original_terminate = std::get_terminate();
        s.original_thread_hook = thread_exception_hook();
        s.hooks_installed = true;
    }
    std::set_terminate(&terminate_handler);
    set_thread_exception_hook(&_uncaught_thread_exception);
}

}  // namespace ky::diagnostics
