#pragma once
// The verified copy of one phone file: through an exclusively created temporary file beside the
// target, with the source's size and revision checked before and after, synced, and published
// without overwriting; failed attempts are retried with a growing pause.

#include "core/error.h"
#include "core/event.h"
#include "device/phone_bridge.h"
#include "transfer/engine_clock.h"
#include "transfer/read_pace.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ky::pull_engine {

// The fingerprint of a phone file: {"mtime": M} or {"birthtime": B, "mtime": M} from its AFC file
// information, or nothing when the phone gives no usable modification time (absent or 0). Compared
// only for equality and stored with every checkpoint row, so its form never changes.
std::optional<std::string> _source_revision(const phone_bridge::afc_file_info& metadata);

struct PullOptions {
    // Receives one text per retry and per temporary file that could not be removed.
    std::function<void(const std::string& line)> log_callback{};
    // Number of attempts; below 1 means one.
    int retries = 3;
    // Largest byte count asked of the phone in one read.
    std::int64_t chunk = 1048576;
    // The copying worker's pace: each read asks for what it says, up to `chunk`, and tells it how
    // the read went. Nothing asks for `chunk` every time.
    ReadPace* read_pace = nullptr;
    // The size the copy must have (normally the scanned size); nothing takes the phone's.
    std::optional<std::int64_t> expected_size{};
    const Event* stop_event = nullptr;
    const Event* pause_event = nullptr;
    // The revision the source must still have; nothing skips the check before copying.
    std::optional<std::string> expected_revision{};
    std::shared_ptr<const EngineClock> clock = real_engine_clock();
    // Told the bytes read so far of the current attempt: 0 as each attempt starts, then after
    // every chunk. Called on the copying thread.
    std::function<void(std::int64_t read)> on_read{};
    // Called on the copying thread with each chunk's bytes before it is written to the temporary
    // file.
    std::function<void(std::int64_t bytes)> before_write{};
    // Called on the copying thread with the copy's bytes before they are synced to the disk.
    std::function<void(std::int64_t bytes)> before_sync{};
};

// The phone's file is no longer the one that was scanned or asked for: its size or its revision
// differs. An I/O error whose text tells the person to scan again.
class SourceChanged : public OsError {
  public:
    explicit SourceChanged(const std::string& text) : OsError(EIO, text) {}
};

// Why a copy failed, where its caller treats the reasons apart.
enum class PullFailure {
    none,     // copied
    other,    // any failure not named below
    changed,  // the phone's file is no longer the expected one: its size or revision differs
    gone,     // the phone no longer has the file (deleted, alone or with its folder)
};

// (true, nothing) when copied, verified and published; (false, the last error's text) otherwise,
// with the kind of that error.
struct PullResult {
    bool ok = false;
    std::optional<std::string> message;
    PullFailure failure = PullFailure::none;
};

// Copies `remote_path` from the service to `local_path` (its folder is created when missing).
// Throws TransferCancelled on a stop and SessionLost when the device connection dropped or the
// phone stopped answering (never retried here; its text is that of the error that ended the
// reading, not of the close after it); a file the phone no longer has is returned at once with
// GONE_FROM_PHONE; every other failure is retried while attempts remain, then returned. Nothing of
// a failed attempt stays in the destination. Several workers may call it at once, each with its
// own service and target.
PullResult _pull_file(phone_bridge::AfcConnection& service, const std::string& remote_path,
                      const std::string& local_path, const PullOptions& options = {});

// A number with "," between groups of three digits (1234567 gives "1,234,567").
std::string group_digits(std::int64_t value);

}  // namespace ky::pull_engine
