#pragma once
// Collects every log record of the process as "LEVEL logger: message" lines, for tests that
// check what was (or was not) logged. One per process, attached on first use.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace ky::testing {

class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static LogCapture& attached() {
        static auto* capture = [] {
            auto made = std::make_shared<LogCapture>();
            ky::attach_log_sink(made);
            return new std::shared_ptr<LogCapture>(made);  // kept for the life of the process
        }();
        return **capture;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(ky::level_name(msg.level)) + " " +
                         std::string(msg.logger_name.begin(), msg.logger_name.end()) + ": " +
                         std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

}  // namespace ky::testing
