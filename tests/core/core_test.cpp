#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/error.h"
#include "core/event.h"
#include "core/thread.h"

namespace ky {
namespace {

TEST(Event, WaitsUntilSetOrTimeout) {
    Event event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    std::jthread setter = start_joinable_thread("setter", [&] { event.set(); });
    EXPECT_TRUE(event.wait(5.0));
    EXPECT_TRUE(event.is_set());
    event.clear();
    EXPECT_FALSE(event.is_set());
}

TEST(Error, KeepsCauseAndContextInItsDescription) {
    std::exception_ptr chained;
    try {
        try {
            throw OsError(5, "read failed");
        } catch (const std::exception&) {
            // Raised while handling the first one: that one becomes its context.
            throw Error("copy failed");
        }
    } catch (...) {
        chained = std::current_exception();
    }
    EXPECT_EQ(describe_exception(chained), "ky::Error: copy failed\nWhile handling ky::OsError: read failed");

    const Error with_cause("outer", std::make_exception_ptr(std::runtime_error("inner")));
    EXPECT_EQ(describe_exception(std::make_exception_ptr(with_cause)),
              "ky::Error: outer\nCaused by std::runtime_error: inner");
}

std::atomic<int> g_hook_calls{0};
std::string g_hook_thread;

TEST(Thread, NamesTheThreadAndSendsEscapingErrorsToTheHook) {
    EXPECT_EQ(current_thread_name(), "MainThread");
    const ThreadExceptionHook previous = thread_exception_hook();
    set_thread_exception_hook([](const std::string& name, std::exception_ptr) {
        g_hook_thread = name;
        g_hook_calls++;
    });
    std::string seen;
    start_joinable_thread("device-scan-with-a-long-name", [&] {
        seen = current_thread_name();
        throw std::runtime_error("boom");
    }).join();
    // An exit request ends a thread quietly.
    start_joinable_thread("exiting", [] { throw ExitRequest{3}; }).join();
    set_thread_exception_hook(previous);

    EXPECT_EQ(seen, "device-scan-with-a-long-name");
    EXPECT_EQ(g_hook_calls.load(), 1);
    EXPECT_EQ(g_hook_thread, "device-scan-with-a-long-name");
}

}  // namespace
}  // namespace ky
