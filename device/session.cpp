/*
 * Carries requests for a phone to a worker process over a message pipe and turns its replies into
 * values or exceptions. A request is a method name with its arguments, and a reply is a success
 * flag with a value. A timeout, a pipe error or a malformed reply kills the worker and ends the
 * session for good, while an error that the worker reports leaves the session usable. The lock
 * keeps the pipe to one request at a time; shutdown does not take it, so it need not wait for a
 * running call.
 */
#include "device/session.h"

#include <cerrno>

#include "core/error.h"
#include "core/log.h"
#include "device/cbor.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"

namespace ky::device_link {
namespace {

const char* const CLOSED_TEXT = "The connection to your iPhone closed.";
const char* const TIMEOUT_TEXT = "Your iPhone stopped responding. The request timed out.";
const char* const ENDED_TEXT = "The connection to your iPhone ended.";

// Picks the errors that close drops, because the worker is killed afterwards anyway.
bool is_pipe_failure(const std::exception& error) {
    return dynamic_cast<const OsError*>(&error) || dynamic_cast<const device_faults::EndOfInput*>(&error) ||
           dynamic_cast<const CborError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error);
}

}  // namespace

_Session::_Session(const std::string& worker) {
    // The parent must not keep the child's end open, or the worker's death would not show as end
    // of input.
    auto [parent_end, child_end] = MessagePipe::create();
    process_ = WorkerProcess::start(child_end.fd(), worker);
    pipe_ = std::move(parent_end);
    // child_end closes here: only the worker holds that end now.
}

// close can rethrow, and an exception leaving a destructor would terminate the program.
_Session::~_Session() {
    try {
        close();
    } catch (const std::exception& error) {
        logger("device_link")->warn("Closing a device connection failed: {}", error.what());
    }
}

// Does not return normally. Called from a handler, it keeps the handled exception as the cause.
void _Session::fail_lost(const std::exception& error) {
    shutdown();
    process_->wait(KILL_WAIT);
    const std::string text = error.what();
    throw NativeDeviceError(text.empty() ? ENDED_TEXT : text, std::nullopt, std::string(device_faults::LOST),
                            std::nullopt, std::current_exception());
}

PlistValue _Session::call(const std::string& method, PlistValue::Array arguments, double timeout) {
    // Held until the reply is read: messages carry no request number, so a second caller could
    // otherwise take this one's answer.
    std::lock_guard guard(lock_);
    if (closed_) throw NativeDeviceError(CLOSED_TEXT, std::nullopt, std::string(device_faults::LOST));
    PlistValue reply;
    try {
        try {
            pipe_.send(PlistValue(PlistValue::Array{PlistValue(method), PlistValue(std::move(arguments))}));
        } catch (const OsError& error) {
            // A worker that failed to start has already said why and gone: that reason is the answer.
            if (error.error_number() != EPIPE || !pipe_.wait_readable(0.0)) throw;
        }
        if (!pipe_.wait_readable(timeout)) {
            // The worker cannot be kept after a timeout, since its late reply would be read as the
            // answer to the next request.
            shutdown();
            process_->wait(KILL_WAIT);
            throw NativeDeviceError(TIMEOUT_TEXT, std::nullopt, std::string(device_faults::TIMEOUT));
        }
        reply = pipe_.receive();
    } catch (const NativeDeviceError&) {
        // The timeout error is itself an OsError and would otherwise reach the next handler, which
        // would change its kind to LOST.
        throw;
    } catch (const std::exception& error) {
        fail_lost(error);
    }
    const PlistValue::Array* pair = reply.as_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].as_bool()) {
        fail_lost(std::runtime_error("The device worker sent a malformed reply"));
    }
    // From here on the exchange is complete and the pipe is in step, so a reported failure is
    // thrown without closing the session.
    if (*(*pair)[0].as_bool()) return (*pair)[1];
    const PlistValue& value = (*pair)[1];
    if (value.is_dict()) throw NativeDeviceError::from_payload(value);
    if (const std::string* text = value.as_string()) {
        throw NativeDeviceError(*text, std::nullopt, std::string(device_faults::OTHER));
    }
    throw NativeDeviceError("Device request failed");
}

void _Session::shutdown(int) {
    closed_ = true;
    process_->kill();
}

// Does nothing; the time limit is given with each call.
void _Session::settimeout(std::optional<double>) {}

void _Session::close() {
    std::exception_ptr failure;
    // Only tries the lock, because waiting for a running call could take its whole timeout. In
    // that case the polite "close" message is skipped and the worker is killed.
    if (!closed_ && lock_.try_lock()) {
        std::lock_guard guard(lock_, std::adopt_lock);
        closed_ = true;
        try {
            pipe_.send(PlistValue(PlistValue::Array{PlistValue("close"), PlistValue(PlistValue::Array{})}));
            process_->wait(CLOSE_WAIT);
        } catch (const std::exception& error) {
            if (!is_pipe_failure(error)) failure = std::current_exception();
        }
    }
    shutdown();
    process_->wait(KILL_WAIT);
    // A call that still holds the lock is using the pipe, so the pipe is then left open here.
    if (lock_.try_lock()) {
        std::lock_guard guard(lock_, std::adopt_lock);
        pipe_.close();
    }
    // Rethrown last, so that the worker and pipe are dealt with first.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ky::device_link
