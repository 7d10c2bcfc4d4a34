#include "core/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/control_characters.h"
#include "core/error.h"

namespace ky {
namespace {

// Every logger of the process: what it hands to the sinks is one line per record.
class OneLineLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

    // A record of the message followed by lines of its own, each escaped, in one write.
    void log_with_lines(spdlog::level::level_enum level, const std::string& message,
                        const std::vector<std::string>& lines) {
        if (!should_log(level)) return;
        std::string text = escape_control_characters(message);
        for (const std::string& line : lines) text += "\n" + escape_control_characters(line);
        const spdlog::details::log_msg record(name(), level, text);
        spdlog::logger::sink_it_(record);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& record) override {
        const std::string_view message(record.payload.data(), record.payload.size());
        if (!has_control_characters(message)) {
            spdlog::logger::sink_it_(record);
            return;
        }
        const std::string escaped = escape_control_characters(message);
        spdlog::details::log_msg one_line = record;
        one_line.payload = escaped;
        spdlog::logger::sink_it_(one_line);
    }
};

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
    auto made = std::make_shared<OneLineLogger>(name, r.sinks);
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    r.loggers.emplace(name, made);
    return made;
}

void attach_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void detach_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

void log_exception(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message,
                   const std::exception_ptr& error) {
    auto* ours = dynamic_cast<OneLineLogger*>(&log);
    if (!ours) {  // not made by logger(): its sinks see the text as it is
        log.log(level, error ? message + "\n" + describe_exception(error) : message);
        return;
    }
    ours->log_with_lines(level, message, error ? describe_exception_lines(error) : std::vector<std::string>{});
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
