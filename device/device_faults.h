#pragma once
// The vocabulary in which the whole program talks about a failing phone: nine failure kinds, a
// short user message and a longer what-to-do text for each, the sets of kinds that callers test
// against, the tables that turn libimobiledevice error codes into kinds, and `classify`, which
// reduces any error (following its cause or context) to a kind. No state; safe from any thread.

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ky::device_faults {

inline constexpr std::string_view LOCKED = "locked";
inline constexpr std::string_view TRUST_PENDING = "trust_pending";
inline constexpr std::string_view TRUST_DENIED = "trust_denied";
inline constexpr std::string_view NOT_READY = "not_ready";
inline constexpr std::string_view SERVICE_STOPPED = "service_stopped";
inline constexpr std::string_view NO_DEVICE = "no_device";
inline constexpr std::string_view LOST = "lost";
inline constexpr std::string_view TIMEOUT = "timeout";
inline constexpr std::string_view OTHER = "other";

// The nine kinds in their fixed order (the order of MESSAGES).
inline constexpr std::array<std::string_view, 9> KINDS = {LOCKED,   TRUST_PENDING, TRUST_DENIED,
                                                          NOT_READY, SERVICE_STOPPED, NO_DEVICE,
                                                          LOST,     TIMEOUT,       OTHER};

using KindSet = std::set<std::string, std::less<>>;
using TextMap = std::map<std::string, std::string, std::less<>>;
using CodeTable = std::map<std::int64_t, std::string_view>;

// Kind to short user text (nine entries) and kind to long what-to-do text (eight: no "other").
extern const TextMap MESSAGES;
extern const TextMap FAILURES;
// The long text for "other" and for anything that is not a kind.
extern const std::string GENERIC_FAILURE;

// Kinds worth another attempt: all but "service_stopped" and "other".
extern const KindSet RETRYABLE;
// Kinds that mean the connection itself is gone: "lost", "timeout", "no_device".
extern const KindSet SESSION_LOST;

// libimobiledevice status codes to kinds: lockdown, device handle and AFC error enumerations.
extern const CodeTable LOCKDOWN_KINDS;
extern const CodeTable IDEVICE_KINDS;
extern const CodeTable AFC_KINDS;
// The bare type names of an alternative device back end's errors to kinds.
extern const std::map<std::string, std::string_view, std::less<>> _PACKAGE_ERROR_KINDS;

// An error that carries a failure kind of its own (NativeDeviceError does). `classify` trusts the
// kind when it is one of the nine and ignores any other text.
class CarriesKind {
public:
    virtual ~CarriesKind() = default;
    virtual std::string_view kind() const noexcept = 0;
};

// The other end of a pipe or stream closed before a whole message arrived (classifies as "lost").
class EndOfInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure kind of any error: its own kind; an alternative back end's error type; "lost" for a
// reset, aborted or broken connection or an end of input; "not_ready" for a refused connection;
// "timeout" for a timed-out one; else the kind of its cause (or, without one, of its context),
// looking at most four errors behind the one given. Never throws for an ordinary error.
std::string classify(const std::exception_ptr& error, int _depth = 0);
std::string classify(const std::exception& error, int _depth = 0);

// The short text of a kind; the text of "other" for anything that is not a kind.
const std::string& message(std::string_view kind);
// The long text of a kind; the generic long text for "other" and anything that is not a kind.
const std::string& failure(std::string_view kind);

}  // namespace ky::device_faults
