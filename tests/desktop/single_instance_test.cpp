/*
 * Checks that one process per name counts as first and that show requests from later ones reach
 * it. Some cases start the probe program as separate processes and follow its printed lines, which
 * also set the order of the steps. Others build several SingleInstance objects in the test
 * process, or use the socket's two ends directly. Callbacks are awaited through events with a time
 * limit, so a lost request fails the case instead of hanging it.
 */
#include "app/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "core/event.h"
#include "platform/show_socket.h"
#include "tests/support/child_process.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace fs = std::filesystem;

namespace ky::desktop {
namespace {

using ky::testing::ChildProcess;
using ky::testing::Input;
using ky::testing::Launch;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;
using ky::testing::threads_named;

// Polls with a zero timeout, so it returns at once and takes nothing from the descriptor.
bool readable_now(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    TempDir runtime;  // mkdtemp makes it 0700 and ours, as a runtime folder must be
    // Must stay below runtime: its initialiser reads that folder's path, and members are built in
    // the order they are declared.
    ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
};

TEST_F(SingleInstanceTest, SecondProcessSignalsTheFirstOnceAndAThirdIsFirstAfterTheFirstEnds) {
    ChildProcess first(Launch{PROBE_PATH, {"hold"}, {}}, Input::pipe);
    // The probe prints this after building its instance, so the name is already taken when the
    // second process starts.
    ASSERT_EQ(first.read_line(), "first=1");

    ChildProcess second(Launch{PROBE_PATH, {"signal"}, {}}, Input::pipe);
    EXPECT_EQ(second.read_line(), "first=0");
    EXPECT_EQ(second.wait().status, 0);

    // Read before the input is closed; otherwise the probe could reach its end of input and print
    // the count before the callback has run.
    EXPECT_EQ(first.read_line(), "shown");
    first.close_stdin();
    EXPECT_EQ(first.read_line(), "calls=1");
    EXPECT_EQ(first.wait().status, 0);

    // The lock file and the socket are still there; neither makes the next process second.
    EXPECT_TRUE(fs::exists(runtime / "Kestrelyn.Instance"));
    ChildProcess third(Launch{PROBE_PATH, {"hold"}, {}}, Input::pipe);
    EXPECT_EQ(third.read_line(), "first=1");
    ChildProcess fourth(Launch{PROBE_PATH, {"signal"}, {}}, Input::pipe);
    EXPECT_EQ(fourth.read_line(), "first=0");
    EXPECT_EQ(fourth.wait().status, 0);
    // The request arrives only if the third process listens at the path where the first one's
    // socket was left.
    EXPECT_EQ(third.read_line(), "shown");
}

TEST_F(SingleInstanceTest, LockNotInheritedByAChildThatOutlivesTheHolder) {
    // The holder starts a child that inherits what any child would (a device worker, a program
    // it opens), then ends; the child lives on until its input ends.
    ChildProcess holder(Launch{PROBE_PATH, {"spawn"}, {}}, Input::pipe);
    ASSERT_EQ(holder.read_line(), "first=1");
    const auto child_line = holder.read_line();
    ASSERT_TRUE(child_line && child_line->starts_with("child=")) << child_line.value_or("(nothing)");
    // Skips the six characters of "child=", so "child=4321" gives 4321.
    const pid_t child = std::stoi(child_line->substr(6));
    EXPECT_EQ(holder.wait().status, 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(::kill(child, 0), 0) << "the child ended with the holder";

    ChildProcess next(Launch{PROBE_PATH, {"hold"}, {}}, Input::pipe);
    EXPECT_EQ(next.read_line(), "first=1");
    // The child shares this pipe as its input, so it has to stay open until the next process has
    // reported; a child that ended earlier would prove nothing about the lock.
    holder.close_stdin();  // ends the child
}

TEST_F(SingleInstanceTest, TheNameIsPerNameAndTheObjectsAreInTheRuntimeFolder) {
    SingleInstance holder("Kestrelyn");
    SingleInstance again("Kestrelyn");  // a second open of the lock, as a second process makes
    SingleInstance other("Other");
    EXPECT_TRUE(holder.first());
    EXPECT_FALSE(again.first());
    EXPECT_TRUE(other.first());
    EXPECT_TRUE(fs::exists(runtime / "Kestrelyn.Instance"));
    EXPECT_TRUE(fs::is_socket(runtime / "Kestrelyn.Show"));
    EXPECT_TRUE(fs::is_socket(runtime / "Other.Show"));

    std::atomic<int> calls{0};
    Event called;
    holder.on_show_request([&] {
        // Counted before the event is set, so the test reads the new count once its wait returns.
        ++calls;
        called.set();
    });
    again.show_existing();
    ASSERT_TRUE(called.wait(10.0));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SingleInstanceTest, CallbackErrorIsLoggedAndTheNextSignalCallsItAgain) {
    auto& log = ky::testing::LogCapture::attached();
    // The capture is shared by the whole process and may hold lines from earlier cases.
    log.clear();
    SingleInstance holder("Failing");
    std::atomic<int> calls{0};
    Event first_call, second_call;
    holder.on_show_request([&] {
        if (++calls == 1) {
            first_call.set();
            throw std::runtime_error("window is gone");
        }
        second_call.set();
    });
    holder.show_existing();
    // Sent only once the first call has begun, so the two cannot merge.
    ASSERT_TRUE(first_call.wait(10.0));
    holder.show_existing();
    ASSERT_TRUE(second_call.wait(10.0));
    // Relies on the first failure being logged before the second call begins.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for a prefix; the error's own text comes after it.
    EXPECT_EQ(lines[0].rfind("ERROR desktop: Could not show the window\n", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("window is gone"), std::string::npos);
}

TEST_F(SingleInstanceTest, ALeftoverSocketFromAnEndedProcessIsReplaced) {
    {
        // A socket file whose owner is gone, as a crashed first process leaves it.
        auto stale = platform::ShowReceiver::bind(runtime / "Kestrelyn.Show");
        ASSERT_TRUE(stale);
    }
    // Relies on the default name being "Kestrelyn", the name of the leftover socket and of the
    // sender below.
    SingleInstance holder;
    ASSERT_TRUE(holder.first());
    Event called;
    holder.on_show_request([&] { called.set(); });
    SingleInstance("Kestrelyn").show_existing();
    EXPECT_TRUE(called.wait(10.0));
}

// Signals that arrive before the receiver wakes are one wake-up, as with an auto-reset event.
TEST_F(SingleInstanceTest, SignalsWaitingTogetherMergeIntoOneWakeUp) {
    const fs::path path = runtime / "Merge.Show";
    auto receiver = platform::ShowReceiver::bind(path);
    auto sender = platform::ShowSender::open(path);
    ASSERT_TRUE(receiver && sender);
    // The rounds share one socket. With 5 signals queued, a wait that took only one would leave
    // the descriptor readable.
    for (int round : {1, 2, 5}) {
        for (int i = 0; i < round; ++i) sender->signal();
        receiver->wait();
        EXPECT_FALSE(readable_now(receiver->fd())) << round << " signals left a second wake-up";
    }
}

TEST(SingleInstanceWithoutRuntimeFolder, CountsAsFirstAndDoesNothing) {
    TempDir tmp;
    fs::create_directory(tmp / "open");
    ::chmod((tmp / "open").c_str(), 0755);
    // These strings outlive the loop, whose list holds only pointers into them.
    const std::string file = (tmp / "file").string();
    std::ofstream(file) << "x";
    const std::string open = (tmp / "open").string();
    const std::string missing = (tmp / "missing").string();
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir", missing.c_str(),
                              file.c_str(), open.c_str()}) {
        SCOPED_TRACE(value ? value : "(unset)");
        ScopedEnv env("XDG_RUNTIME_DIR", value);
        SingleInstance one, two;
        EXPECT_TRUE(one.first());
        EXPECT_TRUE(two.first());
        // Counted after both objects exist, so the later comparison covers just the two calls
        // between.
        const int before = threads_named("single-instance");
        one.on_show_request([] { FAIL() << "no show request can arrive"; });
        two.show_existing();
        EXPECT_EQ(threads_named("single-instance"), before);
    }
    // The folder open to other users was refused before a lock file or socket was made in it.
    EXPECT_TRUE(fs::is_empty(tmp / "open"));
}

}  // namespace
}  // namespace ky::desktop
