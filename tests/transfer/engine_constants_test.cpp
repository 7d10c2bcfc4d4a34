/*
 * Checks that a guarded callback may be unset or may throw, that the two signal errors carry their
 * texts, and that the HEIF decoder flag is true here.
 */
#include "transfer/engine_constants.h"

#include <gtest/gtest.h>

#include <functional>

namespace ky::pull_engine {
namespace {

TEST(Safe, CallsWhenSetAndSwallowsErrors) {
    // Invoking an empty std::function throws, so _safe has to cope with that too.
    std::function<void(const std::string&)> none;
    _safe(none, "ignored");
    std::string seen;
    std::function<void(const std::string&)> keep = [&](const std::string& text) { seen = text; };
    _safe(keep, "line");
    EXPECT_EQ(seen, "line");
    // If the exception escaped _safe, the test would fail at the call itself.
    std::function<int(int)> failing = [](int) -> int { throw std::runtime_error("callback broke"); };
    _safe(failing, 1);
}

TEST(Signals, AreOrdinaryErrorsWithTheirTexts) {
    const TransferCancelled cancelled;
    EXPECT_STREQ(cancelled.what(), "Transfer stopped.");
    const Error& as_error = cancelled;
    EXPECT_STREQ(as_error.what(), "Transfer stopped.");
    const SessionLost lost("Reading photo failed", std::make_exception_ptr(std::runtime_error("reset")));
    EXPECT_STREQ(lost.what(), "Reading photo failed");
    EXPECT_TRUE(lost.cause());
}

TEST(HeifSupport, DecoderIsAvailableOnThisSystem) { EXPECT_TRUE(_HEIC_OK); }

}  // namespace
}  // namespace ky::pull_engine
