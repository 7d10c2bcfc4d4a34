#pragma once
// Named loggers that all write through one process-wide set of sinks. diagnostics attaches the
// log file (or its fallback) to that set once at start-up; until then records go nowhere.
// Level names are written in capitals by our sinks: INFO, WARNING, ERROR, CRITICAL.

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

// Logs `message` at `level`, followed on the next lines by the exception's type and text and
// those of each exception in its chain (our form of a stack trace).
void log_exception(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message,
                   const std::exception_ptr& error);

// "INFO", "WARNING", ... for a level.
const char* level_name(spdlog::level::level_enum level);

}  // namespace ky
