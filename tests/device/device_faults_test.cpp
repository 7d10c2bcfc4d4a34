/*
 * Checks how an exception is reduced to a fault kind and which texts and retry rules go with each
 * kind. Small helpers build exception_ptr values, alone or wrapped as causes, and table rows feed
 * them to classify and compare the kind that comes back. The other tests look straight at the
 * shared tables: messages, failures, the retryable and session-losing sets, and the maps from
 * library status codes to kinds. No device or worker is involved, and the tests can run in any
 * order.
 */
#include "device/device_faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"
#include "device/native_device_error.h"

namespace ky::device_faults {
namespace {

using device_link::NativeDeviceError;

template <typename E>
std::exception_ptr make(E error) {
    // Stores the error under its static type E, so pass the concrete error type; an argument typed
    // as a base class would be sliced to that base.
    return std::make_exception_ptr(std::move(error));
}

// A chain of plain errors whose innermost (at `depth`) is `innermost`.
std::exception_ptr chain(int depth, std::exception_ptr innermost) {
    std::exception_ptr current = std::move(innermost);
    // Each pass wraps the previous result, so the last wrapper made is the outermost. chain(2, x)
    // gives wrapper 1, then wrapper 0, then x at depth 2; chain(0, x) is x itself.
    for (int i = 0; i < depth; ++i) current = make(Error("wrapper " + std::to_string(i), current));
    return current;
}

// An error type named like one of the alternative back end's errors.
struct PasswordRequiredError : std::runtime_error {
    PasswordRequiredError() : std::runtime_error("locked") {}
};

// Carries a kind that is no kind at all.
struct OddKind : std::runtime_error, CarriesKind {
    OddKind() : std::runtime_error("odd") {}
    // A value outside KINDS must not reach the caller: the row using this type expects OTHER.
    std::string_view kind() const noexcept override { return "sideways"; }
};

TEST(Classify, KindsCarriedTypesAndErrorNumbers) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string_view expected;
    };
    // The rows fix precedence as well as mapping. A carried kind ends the search even when it is
    // "other": that row has ETIMEDOUT as its cause and still expects OTHER. Error numbers count in
    // OsError and in std::system_error, with the generic or the system category.
    const Case cases[] = {
        {"nothing", nullptr, OTHER},
        {"carried locked, cause ignored", make(NativeDeviceError("x", -17, "locked", "Pairing",
                                                                 make(OsError(ECONNRESET, "reset")))), LOCKED},
        {"carried other stops at once", make(NativeDeviceError("x", 8, "other", "Reading files",
                                                                make(OsError(ETIMEDOUT, "slow")))), OTHER},
        {"unknown carried kind ignored", make(OddKind()), OTHER},
        {"package error name", make(PasswordRequiredError()), LOCKED},
        {"connection reset", make(OsError(ECONNRESET, "reset")), LOST},
        {"connection aborted", make(OsError(ECONNABORTED, "aborted")), LOST},
        {"broken pipe (system_error)", make(std::system_error(EPIPE, std::generic_category())), LOST},
        {"end of input", make(EndOfInput("eof")), LOST},
        {"refused", make(OsError(ECONNREFUSED, "refused")), NOT_READY},
        {"timed out", make(std::system_error(ETIMEDOUT, std::system_category())), TIMEOUT},
        {"unrelated", make(std::runtime_error("boom")), OTHER},
        {"other errno", make(OsError(ENOENT, "missing")), OTHER},
        {"cause reset", make(Error("wrap", make(OsError(ECONNRESET, "reset")))), LOST},
        {"nested exception", [] {
             try {
                 try {
                     throw OsError(ETIMEDOUT, "slow");
                 } catch (...) {
                     // Ties the time-out to the outer error through std::nested_exception, a
                     // second way of linking errors beside the cause argument of Error.
                     std::throw_with_nested(std::runtime_error("outer"));
                 }
             } catch (...) {
                 // The returned pointer keeps the exception alive after this handler ends.
                 return std::current_exception();
             }
         }(), TIMEOUT},
        {"depth 4 reached", chain(4, make(OsError(ETIMEDOUT, "slow"))), TIMEOUT},
        {"depth 5 too deep", chain(5, make(OsError(ETIMEDOUT, "slow"))), OTHER},
        {"nearest kind wins", make(Error("w", make(OsError(ECONNREFUSED, "r", make(OsError(ETIMEDOUT, "t")))))),
         NOT_READY},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(c.error), c.expected) << c.name;
}

// Without a cause the context is searched, so EPIPE gives LOST. With a cause only the cause
// counts, even when it leads nowhere: the plain runtime_error gives OTHER despite the broken pipe
// in the context.
TEST(Classify, FollowsCauseBeforeContext) {
    // Made while a broken pipe is being handled: the broken pipe becomes the context.
    auto made_while_handling = [](std::exception_ptr cause) {
        try {
            throw OsError(EPIPE, "broken pipe");
        } catch (...) {
            // The wrapper has to be built inside the handler, since only here is the broken pipe
            // the current exception it can pick up.
            return make(Error("wrapper", std::move(cause)));
        }
    };
    EXPECT_EQ(classify(made_while_handling(nullptr)), LOST);
    EXPECT_EQ(classify(made_while_handling(make(OsError(ECONNREFUSED, "refused")))), NOT_READY);
    EXPECT_EQ(classify(made_while_handling(make(std::runtime_error("plain")))), OTHER);
}

TEST(Texts, MessagesFailuresAndSets) {
    EXPECT_EQ(message("locked"), "Unlock your iPhone to continue.");
    // Unknown and empty kinds fall back to the general message instead of failing the lookup.
    EXPECT_EQ(message("sideways"), "Kestrelyn couldn't talk to your iPhone.");
    EXPECT_EQ(message(""), "Kestrelyn couldn't talk to your iPhone.");
    EXPECT_EQ(failure(OTHER), GENERIC_FAILURE);
    EXPECT_EQ(failure("nonsense"), GENERIC_FAILURE);
    EXPECT_EQ(failure(SERVICE_STOPPED), message(SERVICE_STOPPED));
    EXPECT_EQ(failure(NO_DEVICE), message(NO_DEVICE));
    EXPECT_EQ(failure(LOST), "The connection to your iPhone dropped. Plug it back in and try again.");
    EXPECT_EQ(MESSAGES.size(), 9u);
    EXPECT_EQ(FAILURES.size(), 8u);
    for (auto kind : KINDS) EXPECT_TRUE(MESSAGES.contains(kind)) << kind;

    // The three loops split the nine kinds: four can be retried with the session intact, three can
    // be retried after losing it, two are neither. The sizes checked at the end (4 + 3 = 7
    // retryable, 3 lost) keep further kinds from slipping into a set.
    for (auto kind : {LOCKED, TRUST_PENDING, TRUST_DENIED, NOT_READY}) {
        EXPECT_TRUE(RETRYABLE.contains(kind)) << kind;
        EXPECT_FALSE(SESSION_LOST.contains(kind)) << kind;
    }
    for (auto kind : {NO_DEVICE, LOST, TIMEOUT}) {
        EXPECT_TRUE(RETRYABLE.contains(kind)) << kind;
        EXPECT_TRUE(SESSION_LOST.contains(kind)) << kind;
    }
    for (auto kind : {SERVICE_STOPPED, OTHER}) {
        EXPECT_FALSE(RETRYABLE.contains(kind)) << kind;
        EXPECT_FALSE(SESSION_LOST.contains(kind)) << kind;
    }
    EXPECT_EQ(RETRYABLE.size(), 7u);
    EXPECT_EQ(SESSION_LOST.size(), 3u);
}

TEST(CodeTables, MapTheLibraryCodes) {
    EXPECT_EQ(LOCKDOWN_KINDS.size(), 12u);
    EXPECT_EQ(LOCKDOWN_KINDS.at(-17), LOCKED);
    EXPECT_EQ(LOCKDOWN_KINDS.at(-18), TRUST_DENIED);
    EXPECT_EQ(LOCKDOWN_KINDS.at(-19), TRUST_PENDING);
    EXPECT_EQ(LOCKDOWN_KINDS.at(-256), NOT_READY);
    EXPECT_EQ(IDEVICE_KINDS.at(-3), NO_DEVICE);
    EXPECT_EQ(AFC_KINDS.at(30), LOST);
    EXPECT_EQ(AFC_KINDS.at(12), TIMEOUT);
    // Object not found concerns a path and not the connection, so it has no entry here.
    EXPECT_FALSE(AFC_KINDS.contains(8));
}

}  // namespace
}  // namespace ky::device_faults
