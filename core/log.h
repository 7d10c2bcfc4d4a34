#pragma once
// Named loggers that all write through one process-wide set of sinks. diagnostics attaches the
// log file (or its fallback) to that set once at start-up; until then records go nowhere.
// Level names are written in capitals by our sinks: INFO, WARNING, ERROR, CRITICAL.
// A record is one line: its message reaches the sinks with its control characters escaped
// (core/control_characters.h), since messages carry names and texts from the phone; only the
// description of an exception follows a record on lines of its own.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <exception>
#include <memory>
#include <string>

namespace ky {

// The logger with this name, made on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Attaches a sink to every logger, present and future. Called by diagnostics.
void attach_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Detaches a sink attached before; for tests, which attach a log file of their own for a while.
void detach_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Logs `message` at `level`, followed on the next lines by the exception's type and text and
// those of each exception in its chain (our form of a stack trace); each of these lines is
// escaped on its own, so an exception's text cannot add a line either.
void log_exception(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message,
                   const std::exception_ptr& error);

// "INFO", "WARNING", ... for a level.
const char* level_name(spdlog::level::level_enum level);

}  // namespace ky
