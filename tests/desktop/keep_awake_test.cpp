// Runs in a session bus of its own; the system bus is pointed at it (or at nothing) per case, and
// a fake logind answers Inhibit with one end of a pipe, so the test sees when the lock is let go.
#include "app/desktop/keep_awake.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "tests/desktop/fake_bus_service.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ky::desktop {
namespace {

using ky::testing::ScopedEnv;

constexpr const char* LOGIN1_XML = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
</interface></node>)";

struct Inhibition {
    std::string what, who, why, mode;
    UniqueFd held;  // our end of the pipe; hangs up when the caller closes its lock
};

// A logind that hands out one pipe per Inhibit call and keeps the other end.
class FakeLogind {
  public:
    FakeLogind()
        : service_("org.freedesktop.login1", "/org/freedesktop/login1", LOGIN1_XML,
                   [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       int ends[2];
                       if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
                       UniqueFd read_end(ends[0]), write_end(ends[1]);
                       const gchar *what, *who, *why, *mode;
                       g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
                       GUnixFDList* list = g_unix_fd_list_new();
                       const int index = g_unix_fd_list_append(list, write_end.get(), nullptr);
                       {
                           std::lock_guard lock(mutex_);
                           calls_.push_back({what, who, why, mode, std::move(read_end)});
                       }
                       g_dbus_method_invocation_return_value_with_unix_fd_list(
                           invocation, g_variant_new("(h)", index), list);
                       g_object_unref(list);
                   }) {}

    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    Inhibition& call(std::size_t i) {
        std::lock_guard lock(mutex_);
        return calls_.at(i);
    }
    // Whether the caller still holds lock i (its end of the pipe is open), waiting up to a
    // bounded time for a release to show.
    bool held(std::size_t i, bool expect_release = false) {
        pollfd ready{call(i).held.get(), POLLIN, 0};
        return ::poll(&ready, 1, expect_release ? 10000 : 0) == 0;
    }

  private:
    std::mutex mutex_;
    std::vector<Inhibition> calls_;
    testing::FakeBusService service_;
};

class KeepAwakeTest : public ::testing::Test {
  protected:
    // The system bus is our session bus, where the fake logind lives.
    ScopedEnv system_bus{"DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")};
};

TEST_F(KeepAwakeTest, HoldsALogindLockForSleepAndIdleForTheScope) {
    FakeLogind logind;
    {
        KeepAwake guard;
        ASSERT_EQ(logind.calls(), 1u);
        EXPECT_EQ(logind.call(0).what, "sleep:idle");
        EXPECT_EQ(logind.call(0).who, "Kestrelyn");
        EXPECT_EQ(logind.call(0).mode, "block");
        EXPECT_FALSE(logind.call(0).why.empty());
        EXPECT_TRUE(logind.held(0));
    }
    EXPECT_FALSE(logind.held(0, true));
}

TEST_F(KeepAwakeTest, AnErrorInsideTheScopeWithdrawsTheLockAndPassesOnUnchanged) {
    FakeLogind logind;
    struct Marker {};
    EXPECT_THROW(
        {
            KeepAwake guard;
            throw Marker{};
        },
        Marker);
    ASSERT_EQ(logind.calls(), 1u);
    EXPECT_FALSE(logind.held(0, true));
}

TEST_F(KeepAwakeTest, LeavingAnyGuardOnAThreadWithdrawsThatThreadsRequestOnly) {
    FakeLogind logind;
    std::optional<KeepAwake> outer;
    outer.emplace();
    {
        KeepAwake inner;  // the request already stands: no second lock
        EXPECT_EQ(logind.calls(), 1u);
    }
    EXPECT_FALSE(logind.held(0, true)) << "the guard keeps no count";

    KeepAwake here;
    ASSERT_EQ(logind.calls(), 2u);
    std::thread([&] {
        KeepAwake there;
        EXPECT_EQ(logind.calls(), 3u);
    }).join();
    EXPECT_FALSE(logind.held(2, true));
    EXPECT_TRUE(logind.held(1)) << "another thread's guard left this thread's request standing";
    outer.reset();
}

TEST(KeepAwakeWithoutLogind, DoesNothingAndLogsNothing) {
    auto& log = ky::testing::LogCapture::attached();
    log.clear();
    // A system bus without logind (our session bus), and no system bus at all.
    for (const char* address :
         {static_cast<const char*>(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "unix:path=/nonexistent/bus"}) {
        SCOPED_TRACE(address);
        ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address);
        EXPECT_NO_THROW({ KeepAwake guard; });
    }
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace ky::desktop
