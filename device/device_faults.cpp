/*
 * Reduces an exception to one short kind word and gives the user-facing text for a kind. classify
 * first asks own_kind about the error itself and, when that yields nothing, follows the error that
 * behind returns, one step at a time. message and failure then look the word up in their tables,
 * each with a fallback for unknown words. The numeric code tables translate library error codes
 * into the same kinds; classify does not consult them.
 */
#include "device/device_faults.h"

#include <cxxabi.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <typeinfo>

#include "core/error.h"

namespace ky::device_faults {

// Also serves as the list of valid kinds: own_kind ignores a carried kind that is no key here. The
// "other" entry must stay, because message() uses it without checking that it was found.
const TextMap MESSAGES = {
    {"locked", "Unlock your iPhone to continue."},
    {"trust_pending", "Tap Trust on your iPhone, then enter your passcode."},
    {"trust_denied", "This PC isn't trusted yet. Unplug your iPhone, plug it back in, and tap Trust."},
    {"not_ready", "Your iPhone is still getting ready. This usually takes a few seconds."},
    {"service_stopped", "Apple's device service isn't running. Plug your iPhone back in to start it."},
    {"no_device", "No iPhone found. Plug it in with a USB cable and unlock it."},
    {"lost", "The connection to your iPhone dropped."},
    {"timeout", "Your iPhone stopped responding."},
    {"other", "Kestrelyn couldn't talk to your iPhone."},
};

// Has no "other" entry, so failure() answers that kind with GENERIC_FAILURE.
const TextMap FAILURES = {
    {"locked", "Your iPhone stayed locked. Unlock it and try again."},
    {"trust_pending", "Trust wasn't confirmed. Tap Trust on your iPhone, enter your passcode, and try again."},
    {"trust_denied", "This PC isn't trusted. Unplug your iPhone, plug it back in, and tap Trust."},
    {"not_ready",
     "Your iPhone didn't finish connecting. Unplug it, plug it into another USB port, and keep it unlocked."},
    {"service_stopped", "Apple's device service isn't running. Plug your iPhone back in to start it."},
    {"no_device", "No iPhone found. Plug it in with a USB cable and unlock it."},
    {"lost", "The connection to your iPhone dropped. Plug it back in and try again."},
    {"timeout", "Your iPhone stopped responding. Unplug it, plug it back in, and try again."},
};

const std::string GENERIC_FAILURE =
    "Could not connect to the iPhone. Unlock it, accept Trust This Computer, and check the USB cable.";

// Of the kinds in MESSAGES, only "service_stopped" and "other" are left out.
const KindSet RETRYABLE = {"locked", "trust_pending", "trust_denied", "not_ready", "no_device", "lost", "timeout"};
const KindSet SESSION_LOST = {"lost", "timeout", "no_device"};

// Each library needs its own table because the numbers overlap: -5 is an SSL error here but a
// refused connection in IDEVICE_KINDS.
const CodeTable LOCKDOWN_KINDS = {
    {-4, TRUST_PENDING},  // PAIRING_FAILED
    {-5, NOT_READY},      // SSL_ERROR
    {-7, TIMEOUT},        // RECEIVE_TIMEOUT
    {-8, NOT_READY},      // MUX_ERROR
    {-17, LOCKED},        // PASSWORD_PROTECTED
    {-18, TRUST_DENIED},  // USER_DENIED_PAIRING
    {-19, TRUST_PENDING}, // PAIRING_DIALOG_RESPONSE_PENDING
    {-20, TRUST_PENDING}, // MISSING_HOST_ID
    {-21, TRUST_PENDING}, // INVALID_HOST_ID
    {-29, TRUST_PENDING}, // MISSING_PAIR_RECORD
    {-31, TRUST_PENDING}, // INVALID_PAIR_RECORD
    {-256, NOT_READY},    // UNKNOWN_ERROR
};

const CodeTable IDEVICE_KINDS = {
    {-3, NO_DEVICE},  // NO_DEVICE
    {-5, NOT_READY},  // CONNREFUSED (newer libraries only)
    {-6, NOT_READY},  // SSL_ERROR
    {-7, TIMEOUT},    // TIMEOUT
};

const CodeTable AFC_KINDS = {
    {11, LOST},     // SERVICE_NOT_CONNECTED
    {12, TIMEOUT},  // OP_TIMEOUT
    {30, LOST},     // MUX_ERROR
};

// Matched against the bare name of the error's actual type. A derived class with a different name
// does not match through its base, so it needs its own entry.
const std::map<std::string, std::string_view, std::less<>> _PACKAGE_ERROR_KINDS = {
    {"PasswordRequiredError", LOCKED},
    {"PairingDialogResponsePendingError", TRUST_PENDING},
    {"NotPairedError", TRUST_PENDING},
    {"InvalidHostIDError", TRUST_PENDING},
    {"PairingError", TRUST_PENDING},
    {"UserDeniedPairingError", TRUST_DENIED},
    {"NoDeviceConnectedError", NO_DEVICE},
    {"DeviceNotFoundError", NO_DEVICE},
    {"ConnectionFailedToUsbmuxdError", SERVICE_STOPPED},
    {"ConnectionFailedError", NOT_READY},
    {"MuxException", NOT_READY},
    {"ConnectionTerminatedError", LOST},
};

namespace {

// Classification starts at depth 0, so the error and up to four behind it are examined; a fifth
// one behind gives "other". This also ends a chain that loops back on itself.
constexpr int MAX_DEPTH = 4;

// The type's own name without namespaces or template arguments.
std::string bare_type_name(const std::exception& error) {
    int status = 0;
    const char* mangled = typeid(error).name();
    // __cxa_demangle returns memory from malloc, so it has to be released with free rather than
    // delete.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Template arguments go first, since they may contain "::" themselves: "a::Box<b::C>" becomes
    // "a::Box" and then "Box". Cutting at the last "::" first would leave "C>".
    if (const auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

// An empty result means the number says nothing about the connection, and the caller goes on to
// its next test.
std::optional<std::string_view> kind_of_errno(int number) {
    switch (number) {
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return LOST;
        case ECONNREFUSED:
            return NOT_READY;
        case ETIMEDOUT:
            return TIMEOUT;
        default:
            return std::nullopt;
    }
}

// Steps 2 to 6: what the error itself says, without looking behind it.
std::optional<std::string_view> own_kind(const std::exception& error) {
    if (const auto* carrier = dynamic_cast<const CarriesKind*>(&error)) {
        const std::string_view kind = carrier->kind();
        // Returns the table's own key, not the carrier's text, so the view stays valid after the
        // exception is gone. A carried "other" counts as known too and ends the search before any
        // cause is looked at.
        if (MESSAGES.contains(kind)) return MESSAGES.find(kind)->first;
    }
    if (const auto hit = _PACKAGE_ERROR_KINDS.find(bare_type_name(error)); hit != _PACKAGE_ERROR_KINDS.end()) {
        return hit->second;
    }
    if (dynamic_cast<const EndOfInput*>(&error)) return LOST;
    if (const auto* os = dynamic_cast<const ky::OsError*>(&error)) {
        if (auto kind = kind_of_errno(os->error_number())) return kind;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = system->code().category();
        // Other categories number their errors independently, so an equal value there need not
        // mean the same errno.
        if (category == std::generic_category() || category == std::system_category()) {
            if (auto kind = kind_of_errno(system->code().value())) return kind;
        }
    }
    return std::nullopt;
}

// The explicit cause, else the context, else null.
std::exception_ptr behind(const std::exception& error) {
    // For our own errors the search ends here, even when both pointers are null.
    if (const auto* ours = dynamic_cast<const ky::Error*>(&error)) {
        if (ours->cause()) return ours->cause();
        if (ours->context()) return ours->context();
        return nullptr;
    }
    // nested_ptr() is null when no exception was being handled as this one was created; classify
    // checks for that.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return nested->nested_ptr();
    return nullptr;
}

}  // namespace

// The outermost error with a kind wins. A ky::Error with no kind of its own, caused by a
// std::system_error holding ECONNRESET, gives "lost" at depth 1.
std::string classify(const std::exception& error, int _depth) {
    if (_depth > MAX_DEPTH) return std::string(OTHER);
    if (auto kind = own_kind(error)) return std::string(*kind);
    const std::exception_ptr next = behind(error);
    if (!next) return std::string(OTHER);
    try {
        // An exception_ptr can only be inspected by throwing it again and catching it.
        std::rethrow_exception(next);
    } catch (const std::exception& inner) {
        // An error that names itself as its cause has nothing more to tell.
        if (&inner == &error) return std::string(OTHER);
        return classify(inner, _depth + 1);
    } catch (...) {
        return std::string(OTHER);
    }
}

// Unwrapping the pointer is not a step along the chain, so the depth passes on unchanged. A null
// pointer or an exception not derived from std::exception gives "other".
std::string classify(const std::exception_ptr& error, int _depth) {
    if (!error || _depth > MAX_DEPTH) return std::string(OTHER);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify(e, _depth);
    } catch (...) {
        return std::string(OTHER);
    }
}

// The returned reference points into a constant table, so callers may keep it while the program
// runs.
const std::string& message(std::string_view kind) {
    const auto hit = MESSAGES.find(kind);
    return hit != MESSAGES.end() ? hit->second : MESSAGES.find(OTHER)->second;
}

const std::string& failure(std::string_view kind) {
    const auto hit = FAILURES.find(kind);
    return hit != FAILURES.end() ? hit->second : GENERIC_FAILURE;
}

}  // namespace ky::device_faults
