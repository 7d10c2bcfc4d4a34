#pragma once
// The transfer engine's tuning constants, its two signals and the callback guard. Everything here
// is fixed when the library loads and never changes afterwards.
//
// The names keep the engine's own spelling (leading underscore for module-private names) so that
// every file of the engine reads alike.

#include "core/error.h"
#include "core/safe_callback.h"

#include <exception>
#include <string>
#include <utility>

namespace ky::pull_engine {

// Deadline for opening one device session (lockdown connection and AFC service together), seconds.
inline constexpr int _CONNECTION_TIMEOUT = 30;
// Socket time-out set on every connection a device session opens, seconds.
inline constexpr int _READ_TIMEOUT = 30;
// Spacing of the first session of consecutive workers: worker n waits _STAGGER * (n - 1) seconds.
inline constexpr double _STAGGER = 0.35;
// Reconnects a worker may make over USB; also the retries of the retrying session (four attempts).
inline constexpr int _MAX_RECONNECTS = 3;
// Reconnects a worker may make when the phone is reached over the network.
inline constexpr int _MAX_RECONNECTS_WIFI = 10;
// How often one file may go back on the queue after its session dropped before it counts as failed.
inline constexpr int _MAX_FILE_LOSSES = 2;

// Seconds of the phone's own silence before a run ends with the phone's reason: time in which at
// least one request to its file service waits for its answer and none comes, by any worker. A phone
// that holds every reply while it still lets sessions open would otherwise keep each queued file for
// three of the device layer's request limits. Time in which no request waits (the PC writing,
// converting, recording, a session opening, a pause) is never silence.
inline constexpr double _STALL_LIMIT = 60.0;
// Seconds of the phone's time (at least one request waiting, or answered) without headway (no file
// finished, no earlier copy checked, fewer bytes read than one smallest read) before a run ends with
// the phone's reason: a phone that answers a file's information and its opening but never sends a
// byte, or answers every read with a byte or two, keeps the watch of its silence quiet, yet moves
// nothing forward.
inline constexpr double _NO_HEADWAY_LIMIT = 120.0;
// Seconds of the phone's silence before the run says it waits for the phone, once the phone has
// let a session open in this run: far beyond any pause of a phone that answers, soon enough for a
// person to see what holds the copy. A phone whose answers usually take longer (UsualSilence) is
// said to wait only once a silence is clearly longer than its usual wait for one answer.
inline constexpr double _WAITING_FOR_PHONE = 5.0;
// How often the run's watch looks for progress, seconds.
inline constexpr double _WATCH_STEP = 0.1;

// The one text a stop is ever reported with.
inline constexpr const char* TRANSFER_STOPPED = "Transfer stopped.";

// Why a file fails that the phone no longer has (deleted there since the scan, alone or with its
// folder) and of which no intact earlier copy is on the PC.
inline constexpr const char* GONE_FROM_PHONE =
    "This file is no longer on your iPhone. Scan again to refresh the library.";

// A file the phone no longer has, of which no intact earlier copy is on the PC: the error it
// fails with, whose text is always GONE_FROM_PHONE.
class GoneFromPhone : public Error {
  public:
    GoneFromPhone() : Error(GONE_FROM_PHONE) {}
};

// The device connection a worker was using has dropped. Its text is the text of the error that
// revealed the loss (kept as the cause).
class SessionLost : public Error {
public:
    explicit SessionLost(const std::string& message, std::exception_ptr cause = nullptr)
        : Error(message, std::move(cause)) {}
};

// The transfer was stopped: its stop event is set. Always "Transfer stopped.".
class TransferCancelled : public Error {
public:
    explicit TransferCancelled(std::exception_ptr cause = nullptr) : Error(TRANSFER_STOPPED, std::move(cause)) {}
};

// True when the HEIF decoder is available, so that HEIC and HEIF photos can be converted to JPEG.
// Found once while the library loads.
extern const bool _HEIC_OK;

using ky::_safe;

}  // namespace ky::pull_engine
