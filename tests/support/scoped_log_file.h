#pragma once
// The program's diagnostic log file, written by its own sink, for the length of a test: every
// logger's records from this process, formatted as the program writes them.

#include <filesystem>
#include <memory>

#include "app/diagnostics.h"
#include "app/rotating_log_file.h"
#include "core/log.h"

namespace ky::testing {

class ScopedLogFile {
public:
    explicit ScopedLogFile(const std::filesystem::path& path)
        : sink_(std::make_shared<diagnostics::RotatingLogFile>(path, diagnostics::LOG_MAX_BYTES,
                                                               diagnostics::LOG_BACKUP_COUNT)) {
        attach_log_sink(sink_);
    }
    ~ScopedLogFile() { detach_log_sink(sink_); }
    ScopedLogFile(const ScopedLogFile&) = delete;
    ScopedLogFile& operator=(const ScopedLogFile&) = delete;

private:
    std::shared_ptr<diagnostics::RotatingLogFile> sink_;
};

}  // namespace ky::testing
