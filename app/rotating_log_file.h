#pragma once
// The log file sink: appends UTF-8 lines "asctime LEVEL [thread] logger: message" and rotates the
// file before a line would make it reach the size limit (name.1 .. name.N, the oldest dropped).

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ky::diagnostics {

// Formats one record as a log line (without the trailing newline).
std::string format_log_line(const spdlog::details::log_msg& record);

class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creating) the file for appending at once; throws OsError when it cannot.
    RotatingLogFile(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
    ~RotatingLogFile() override;

    const std::filesystem::path& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

private:
    void open();
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    UniqueFd fd_;  // none after a rotation that could not open the file again
    std::uintmax_t size_ = 0;
};

// A sink for standard error without a line format of its own (each line is the bare message).
class BareStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}
};

}  // namespace ky::diagnostics
