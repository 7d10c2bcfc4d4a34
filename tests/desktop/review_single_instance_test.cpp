// Two starts at once: the second may find the name taken before the first has bound its show
// socket. The second keeps trying for up to a second while the name stays taken, so the request
// is not lost. Time is virtual: each pause of the sender moves the clock on.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <optional>

#include "app/desktop/single_instance.h"
#include "core/clock.h"
#include "platform/instance_lock.h"
#include "platform/show_socket.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ky::desktop {
namespace {

using ky::testing::ScopedEnv;
using ky::testing::TempDir;

class PausingClock : public Clock {
  public:
    double monotonic() const override { return now_; }
    void sleep(double seconds) const override {
        now_ += seconds;
        ++pauses_;
        if (on_pause) on_pause(pauses_);
    }
    int pauses() const { return pauses_; }
    std::function<void(int pauses)> on_pause;

  private:
    mutable double now_ = 100.0;
    mutable int pauses_ = 0;
};

struct ShowRow {
    const char* name;
    bool stale_socket;        // a socket left by an ended process lies at the path (ECONNREFUSED)
    std::optional<int> bind;  // the first process binds after this many pauses of the sender
    bool first_ends;          // the first process ends (its lock goes) before the request
    bool delivered;
    int pauses;
};

void PrintTo(const ShowRow& row, std::ostream* os) {
    *os << row.name;
}

const ShowRow SHOW_ROWS[] = {
    {"first binds while the second waits", false, 3, false, true, 3},
    {"first binds over a leftover socket", true, 5, false, true, 5},
    {"first never binds gives up after a second", false, std::nullopt, false, false, 50},
    {"first ended no retry", false, std::nullopt, true, false, 0},
    {"first already listening", false, 0, false, true, 0},
};

class ReviewStartupShowRequest : public ::testing::TestWithParam<ShowRow> {
  protected:
    TempDir runtime;
    ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
};

TEST_P(ReviewStartupShowRequest, SecondStartRetriesWhileTheFirstIsStarting) {
    const ShowRow& row = GetParam();
    const fs::path show_path = runtime / "Kestrelyn.Show";
    // The first process: it holds the name but has not bound its socket yet.
    std::optional<platform::InstanceLock> first_lock =
        platform::InstanceLock::try_acquire(runtime / "Kestrelyn.Instance");
    ASSERT_EQ(first_lock->outcome(), platform::InstanceLock::Outcome::acquired);
    if (row.stale_socket) {
        ASSERT_TRUE(platform::ShowReceiver::bind(show_path));  // bound and closed again
    }
    std::optional<platform::ShowReceiver> receiver;
    if (row.bind == 0) receiver = platform::ShowReceiver::bind(show_path);

    auto clock = std::make_shared<PausingClock>();
    clock->on_pause = [&](int pauses) {
        if (row.bind && pauses == *row.bind) receiver = platform::ShowReceiver::bind(show_path);
    };
    SingleInstance second("Kestrelyn", clock);
    ASSERT_FALSE(second.first());
    if (row.first_ends) first_lock.reset();
    second.show_existing();

    EXPECT_EQ(clock->pauses(), row.pauses);
    EXPECT_LE(clock->monotonic() - 100.0, 1.0 + 1e-9);
    if (row.delivered) {
        ASSERT_TRUE(receiver);
        pollfd ready{receiver->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 0), 1) << "the show request was lost";
    } else if (receiver) {
        pollfd ready{receiver->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReviewStartupShowRequest, ::testing::ValuesIn(SHOW_ROWS),
                         ky::testing::CaseName());

}  // namespace
}  // namespace ky::desktop
