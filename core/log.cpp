#include "core/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "core/error.h"

namespace ky {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// The logging tree is one per process by nature, like the root logger it stands for.
Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log during exit
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.loggers.find(name);
    if (found != r.loggers.end()) return found->second;
    auto made = std::make_shared<spdlog::logger>(name, r.sinks);
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    r.loggers.emplace(name, made);
    return made;
}

void attach_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void log_exception(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message,
                   const std::exception_ptr& error) {
    if (!error) {
        log.log(level, message);
        return;
    }
    log.log(level, message + "\n" + describe_exception(error));
}

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

}  // namespace ky
