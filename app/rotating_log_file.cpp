/*
 * Formats log records and appends them to a size-limited file, or writes the bare message to
 * standard error. spdlog's base_sink calls sink_it_ with its mutex held, so the descriptor and the
 * running size need no lock of their own. Each line is checked against the limit before it is
 * written, and a rotation closes, renames and opens again. The crash log is given the descriptor
 * on every open and loses it before every close.
 */
#include "app/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/fatal_signal_log.h"
#include "core/log.h"
#include "core/thread.h"

namespace fs = std::filesystem;

namespace ky::diagnostics {

std::string format_log_line(const spdlog::details::log_msg& record) {
    using namespace std::chrono;
    const auto since_epoch = record.time.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char with_millis[40];
    // Zero-padded to three digits, so 7 ms after the second reads ",007".
    std::snprintf(with_millis, sizeof with_millis, "%s,%03d", stamp, static_cast<int>(millis));
    std::string line;
    line.reserve(64 + record.payload.size());
    line += with_millis;
    line += ' ';
    line += level_name(record.level);
    line += " [";
    line += current_thread_name();
    line += "] ";
    line.append(record.logger_name.data(), record.logger_name.size());
    line += ": ";
    line.append(record.payload.data(), record.payload.size());
    return line;
}

RotatingLogFile::RotatingLogFile(fs::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
}

void RotatingLogFile::open() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw OsError::from_errno("Cannot open log file " + path_.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw OsError::from_errno("Cannot read log file " + path_.string());
    // Taken over only after fstat succeeded; on a throw the local descriptor closes itself. The
    // size starts from what the file already holds, so an existing log keeps counting towards the
    // limit.
    fd_ = std::move(fd);
    size_ = static_cast<std::uintmax_t>(info.st_size);
    publish_fatal_signal_log(fd_.get());
}

// The body runs before fd_ is destroyed, so the descriptor is withdrawn while still open.
RotatingLogFile::~RotatingLogFile() { withdraw_fatal_signal_log(fd_.get()); }

void RotatingLogFile::rotate() {
    // A crash while the file is renamed writes to standard error, never to a closed descriptor.
    withdraw_fatal_signal_log(fd_.get());
    fd_.reset();
    std::error_code ec;
    auto numbered = [this](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
    fs::remove(numbered(backup_count_), ec);
    // Goes from the highest number down so that no rename overwrites a file still to be moved:
    // with 3 backups .3 is removed, .2 becomes .3, .1 becomes .2, and then the log itself becomes
    // .1.
    for (int n = backup_count_ - 1; n >= 1; --n) {
        if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    fs::rename(path_, numbered(1), ec);
    open();
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& record) {
    std::string line = format_log_line(record);
    line += '\n';
    // A limit of 0 turns rotation off. With a limit of 1000 and 950 bytes written, a 50-byte line,
    // newline included, already rotates.
    if (max_bytes_ > 0 && size_ + line.size() >= max_bytes_) {
        try {
            rotate();
        } catch (const std::exception& e) {
            // Not logged: a record that came back to this sink would wait for the mutex this
            // thread holds.
            std::fprintf(stderr, "Log rotation failed: %s\n", e.what());
            if (!fd_) return;
        }
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // a log that cannot be written must never stop the program
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        size_ += static_cast<std::uintmax_t>(written);
    }
}

void BareStderrSink::sink_it_(const spdlog::details::log_msg& record) {
    std::fwrite(record.payload.data(), 1, record.payload.size(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace ky::diagnostics
