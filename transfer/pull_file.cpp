#include "transfer/pull_file.h"

#include "core/error.h"
#include "core/log.h"
#include "transfer/control_point.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"
#include "transfer/local_paths.h"
#include "transfer/publish.h"
#include "transfer/temp_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ky::pull_engine {
namespace {

constexpr double RETRY_WAIT_STEP = 0.25;

OsError io_error(const std::string& text) {
    return OsError(EIO, text);
}

std::int64_t size_of(const phone_bridge::afc_file_info& metadata) {
    if (!metadata.size()) throw io_error("The iPhone did not report the size of the file.");
    return *metadata.size();
}

// Removes a temporary file; one that is already gone is fine. Throws ky::OsError otherwise.
void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError::from_errno("Could not remove " + path);
}

// Tells the worker's pace how one read went: the bytes it brought and how long it took, or, when
// it ends without an answer, how long it was waited for.
class TimedRead {
  public:
    TimedRead(ReadPace* pace, const EngineClock& clock, std::int64_t asked)
        : pace_(pace), clock_(clock), asked_(asked), began_(clock.monotonic()) {}
    ~TimedRead() {
        if (pace_ && !answered_) pace_->failed(asked_, clock_.monotonic() - began_);
    }
    TimedRead(const TimedRead&) = delete;
    TimedRead& operator=(const TimedRead&) = delete;
    void answered(std::size_t got) {
        answered_ = true;
        if (pace_) pace_->answered(asked_, static_cast<std::int64_t>(got), clock_.monotonic() - began_);
    }

  private:
    ReadPace* pace_;
    const EngineClock& clock_;
    std::int64_t asked_;
    double began_;
    bool answered_ = false;
};

// Closes the phone handle of a reading that has already failed. The reading's error is the copy's
// failure: a phone that stopped answering has had its connection closed by the device layer's
// time-out, so this close fails as well, and saying the connection closed would hide that the
// phone went silent. Such a failure is only written to the program's log.
void close_after_failed_read(phone_bridge::AfcConnection& service, std::uint64_t handle,
                             const std::string& remote_path) {
    try {
        service.fclose(handle);
    } catch (const std::exception& error) {
        try {
            logger("pull_engine")
                ->info("Closing {} on the phone after its reading failed did not succeed either: {}",
                       file_name_of(remote_path), error.what());
        } catch (...) {
            // The log is no reason to lose the reading's error.
        }
    }
}

// Reads the file into the temporary output, one control point before every chunk, and closes the
// phone handle however the reading ends. A close that fails after the whole file was read is the
// failure (it may be the first sign of a dropped connection); after a failed reading, the reading's
// error stands.
std::int64_t stream(phone_bridge::AfcConnection& service, const std::string& remote_path, TempOutput& output,
                    std::optional<std::int64_t> size, const PullOptions& options) {
    const std::uint64_t handle = service.fopen(remote_path, "r");
    std::int64_t count = 0;
    try {
        while (!size || count < *size) {
            _control_point(options.stop_event, options.pause_event, *options.clock);
            const std::int64_t chunk =
                options.read_pace ? options.read_pace->next(options.chunk) : options.chunk;
            const std::int64_t wanted = size ? std::min(chunk, *size - count) : chunk;
            TimedRead read(options.read_pace, *options.clock, wanted);
            const phone_bridge::Bytes data = service.fread(handle, wanted);
            read.answered(data.size());
            if (data.empty()) break;
            if (options.before_write) options.before_write(static_cast<std::int64_t>(data.size()));
            output.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            count += static_cast<std::int64_t>(data.size());
            if (options.on_read) options.on_read(count);
        }
    } catch (const std::exception&) {
        close_after_failed_read(service, handle, remote_path);
        throw;
    }
    service.fclose(handle);
    return count;
}

}  // namespace

std::string group_digits(std::int64_t value) {
    const bool negative = value < 0;
    std::string digits = std::to_string(value);
    if (negative) digits.erase(0, 1);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return negative ? "-" + grouped : grouped;
}

std::optional<std::string> _source_revision(const phone_bridge::afc_file_info& metadata) {
    const std::optional<std::int64_t> mtime = metadata.mtime_ns();
    if (!mtime || *mtime == 0) return std::nullopt;
    std::string text = "{";
    if (const std::optional<std::int64_t> birthtime = metadata.birthtime_ns(); birthtime && *birthtime != 0)
        text += "\"birthtime\": " + std::to_string(*birthtime) + ", ";
    text += "\"mtime\": " + std::to_string(*mtime) + "}";
    return text;
}

PullResult _pull_file(phone_bridge::AfcConnection& service, const std::string& remote_path,
                      const std::string& local_path, const PullOptions& options) {
    const EngineClock& clock = *options.clock;
    std::optional<std::string> staging;

    // On every way out, result or signal: a temporary file still left is removed, and a removal
    // that fails is reported (the result or signal stands).
    struct Cleanup {
        std::optional<std::string>& staging;
        const PullOptions& options;
        ~Cleanup() {
            if (!staging) return;
            if (::unlink(staging->c_str()) != 0) {
                const std::string reason = std::strerror(errno);
                _safe(options.log_callback,
                      "Could not remove an unfinished temporary file " + *staging + ": " + reason);
            }
        }
    } cleanup{staging, options};

    try {
        const std::string folder = parent_folder(local_path);
        create_folders(folder);
        const int attempts = std::max(1, options.retries);
        for (int attempt = 0;; ++attempt) {
            try {
                // What an earlier attempt read is thrown away with its temporary file.
                if (options.on_read) options.on_read(0);
                _control_point(options.stop_event, options.pause_event, clock);
                std::optional<std::int64_t> size = options.expected_size;
                const phone_bridge::afc_file_info metadata = service.stat(remote_path);
                const std::int64_t current_size = size_of(metadata);
                const std::optional<std::string> begin_revision = _source_revision(metadata);
                if (options.expected_size && *options.expected_size != current_size) {
                    throw SourceChanged("The source changed since the scan (" +
                                        group_digits(*options.expected_size) + " to " +
                                        group_digits(current_size) + " bytes). Scan again.");
                }
                if (options.expected_revision && options.expected_revision != begin_revision)
                    throw SourceChanged("The source changed before copying. Scan again.");
                size = current_size;

                TempOutput output(folder);
                staging = output.path();
                const std::int64_t count = stream(service, remote_path, output, size, options);
                if (size && count != *size) {
                    throw io_error("Incomplete copy: expected " + group_digits(*size) + " bytes, received " +
                                   group_digits(count) + ".");
                }
                // The last read may have come back whole from a connection that dropped inside the
                // packet; asking the phone again is what reveals that.
                _control_point(options.stop_event, options.pause_event, clock);
                const phone_bridge::afc_file_info after = service.stat(remote_path);
                if (size_of(after) != *size || _source_revision(after) != begin_revision)
                    throw SourceChanged("The source changed while it was being copied. Scan again.");
                if (options.before_sync) options.before_sync(count);
                output.sync_and_close();
                if (entry_exists(local_path))
                    throw OsError(EEXIST, "The output appeared during copying: " + local_path);
                _publish_file(*staging, local_path);
                staging.reset();
                return {true, std::nullopt};
            } catch (const TransferCancelled&) {
                throw;
            } catch (const std::exception& exc) {
                const std::exception_ptr error = std::current_exception();
                if (staging) {
                    remove_file(*staging);
                    staging.reset();
                }
                if (options.stop_event && options.stop_event->is_set()) throw TransferCancelled(error);
                if (_is_session_lost(exc)) throw SessionLost(exc.what(), error);
                // Asking again cannot bring back a file the phone no longer has.
                if (device_link::is_missing_path(error)) return {false, GONE_FROM_PHONE, PullFailure::gone};
                if (attempt + 1 >= attempts) {
                    const bool changed = dynamic_cast<const SourceChanged*>(&exc) != nullptr;
                    return {false, std::string(exc.what()),
                            changed ? PullFailure::changed : PullFailure::other};
                }
                _safe(options.log_callback, "Retrying " + file_name_of(remote_path) + " (" +
                                                std::to_string(attempt + 1) + "/" +
                                                std::to_string(options.retries) + "): " + exc.what());
                const double wait = RETRY_WAIT_STEP * (attempt + 1);
                if (options.stop_event) {
                    if (clock.wait(*options.stop_event, wait)) throw TransferCancelled();
                } else {
                    clock.sleep(wait);
                }
            }
        }
    } catch (const TransferCancelled&) {
        throw;
    } catch (const SessionLost&) {
        throw;
    } catch (const std::exception& e) {
        return {false, std::string(e.what()), PullFailure::other};
    }
}

}  // namespace ky::pull_engine
