/*
 * Checks the small building blocks that other code relies on for waiting, error text, log-friendly
 * strings and threads. The event and thread cases start real threads, and joining them is what
 * makes their results readable. The thread case also swaps the process-wide exception hook and has
 * to put it back. The remaining cases compare returned text exactly, so a change of wording in
 * those helpers shows up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/control_characters.h"
#include "core/error.h"
#include "core/event.h"
#include "core/thread.h"

namespace ky {
namespace {

TEST(Event, WaitsUntilSetOrTimeout) {
    Event event;
    const auto start = std::chrono::steady_clock::now();
    // The limit is in seconds. The check below accepts 45 ms for a wait of 50 ms, which leaves a
    // little room for timer rounding.
    EXPECT_FALSE(event.wait(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    // The order of the two threads does not matter: an event that is set before the wait begins
    // stays set until clear().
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

    // Here the cause is handed over explicitly instead of being picked up from a running handler.
    // make_exception_ptr copies the error, so the cause has to survive the copy.
    const Error with_cause("outer", std::make_exception_ptr(std::runtime_error("inner")));
    EXPECT_EQ(describe_exception(std::make_exception_ptr(with_cause)),
              "ky::Error: outer\nCaused by std::runtime_error: inner");
}

TEST(ControlCharacters, AreEscapedAndEverythingElseKept) {
    struct Case {
        std::string text, escaped;
    };
    // The explicit length of 8 keeps the zero byte inside the string, where a plain literal would
    // end at it. Since a backslash is kept as it is, a real newline and a typed backslash with n
    // come out alike, so the escaping cannot be undone.
    const Case cases[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"IMG\n2024-01-01 INFO main: forged.JPG", "IMG\\n2024-01-01 INFO main: forged.JPG"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"next\xc2\x85line", "next\\u0085line"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
        // Letters, a backslash, other UTF-8 and bytes that are no UTF-8 stay as they are.
        {"caf\xc3\xa9 \\ \xe2\x80\x94 \xc2\xa0 \xff\xc2", "caf\xc3\xa9 \\ \xe2\x80\x94 \xc2\xa0 \xff\xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.escaped;
        // The check must agree with the escaping: it is true exactly when escaping would change
        // the text.
        EXPECT_EQ(has_control_characters(c.text), c.text != c.escaped) << c.escaped;
    }
}

std::atomic<int> g_hook_calls{0};
// A plain string is enough because the hook writes it on the worker thread and the test reads it
// only after join().
std::string g_hook_thread;

TEST(Thread, NamesTheThreadAndSendsEscapingErrorsToTheHook) {
    EXPECT_EQ(current_thread_name(), "MainThread");
    const ThreadExceptionHook previous = thread_exception_hook();
    set_thread_exception_hook([](const std::string& name, std::exception_ptr) {
        g_hook_thread = name;
        g_hook_calls++;
    });
    std::string seen;
    // The name has 28 characters, more than the 15 that Linux keeps for a thread, so the full name
    // must be stored elsewhere.
    start_joinable_thread("device-scan-with-a-long-name", [&] {
        seen = current_thread_name();
        throw std::runtime_error("boom");
    }).join();
    // An exit request ends a thread quietly.
    start_joinable_thread("exiting", [] { throw ExitRequest{3}; }).join();
    set_thread_exception_hook(previous);

    EXPECT_EQ(seen, "device-scan-with-a-long-name");
    // Two threads ended by an exception, but only the runtime_error reached the hook.
    EXPECT_EQ(g_hook_calls.load(), 1);
    EXPECT_EQ(g_hook_thread, "device-scan-with-a-long-name");
}

}  // namespace
}  // namespace ky
