/*
 * Runs _afc_session against a scripted phone and a virtual clock, so that waits of many seconds
 * take no real time. The fixture's run() performs one session and turns its outcome into text,
 * while the phone records the order of opening, work and closing and the status callback records
 * each reported wait. The tests change the phone's on_connect to make attempts fail, then check
 * which failures are retried, when the retries stop, and how cancelling and time-outs end a
 * session. A test that replaces the phone or the clock has to do so before it calls options() or
 * run().
 */
#include "media/afc_session.h"

#include <gtest/gtest.h>

#include "device/device_faults.h"
#include "tests/media/scripted_phone.h"
#include "tests/media/virtual_clock.h"

namespace ky::dcim_scan {
namespace {

using testing::ScriptedPhone;
using testing::VirtualClock;
namespace kinds = device_faults;

// One call of the status callback, with the virtual time at which it came. Times are compared
// exactly, which works because the pauses are multiples of 1.5 and so have no rounding error.
struct Status {
    std::string kind, message;
    int attempt;
    double at;
    bool operator==(const Status&) const = default;
};

class AfcSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
    // Bound to the first phone only. A test that assigns a new phone needs another ScopedBackend
    // for it, or the session would still talk to the old one.
    phone_bridge::ScopedBackend backend{phone};
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    CancelEvent cancel = std::make_shared<Event>();
    std::vector<Status> statuses;

    // The cancel event and the clock are copied as they are now, so replacing either afterwards
    // does not affect options already made. With no device given, the session picks a phone from
    // the list.
    SessionOptions options() {
        return {.cancel_event = cancel,
                .device = std::nullopt,
                .status_callback =
                    [this](const std::string& kind, const std::string& message, int attempt) {
                        statuses.push_back({kind, message, attempt, clock->monotonic()});
                    },
                .clock = clock};
    }

    // Runs a session whose work only notes that it ran; returns the failure text, or "" on success.
    std::string run(const SessionOptions& session, std::function<void(const SessionPair&)> work = nullptr) {
        try {
            _afc_session(session, [&](const SessionPair& pair) {
                // Goes into the same record as the opening and closing, so the tests can check
                // where the work falls between them.
                phone->note("work");
                if (work) work(pair);
            });
            return "";
        } catch (const ScanCancelled& cancelled) {
            // The prefix lets a test tell a cancelled session from a failed one. Exceptions of
            // other types are not caught here and reach the test.
            return std::string("cancelled: ") + cancelled.what();
        } catch (const ScanError& error) {
            // Keeps the exception alive after the handler, so that a test can classify it with its
            // cause.
            last_error = std::current_exception();
            return error.what();
        }
    }
    // Set only by a ScanError; a later run that succeeds or is cancelled leaves the earlier value
    // in place.
    std::exception_ptr last_error;
};

TEST_F(AfcSessionTest, OpensThePairAndClosesAfcBeforeLockdown) {
    std::string transport;
    EXPECT_EQ(run(options(), [&](const SessionPair& pair) {
                  transport = pair.lockdown->_kestrelyn_connection_type.value_or("");
              }),
              "");
    EXPECT_EQ(transport, "USB");
    // Both connections get their 20 s time-out right after opening, before anything else uses
    // them. Closing runs in the reverse order of opening, and each connection is shut down before
    // it is closed.
    EXPECT_EQ(phone->events(), (std::vector<std::string>{"open lockdown", "timeout lockdown 20", "open afc",
                                                         "timeout afc 20", "work", "shutdown afc", "close afc",
                                                         "shutdown lockdown", "close lockdown"}));
    const auto opened = phone->opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].serial, "SERIAL1");
    EXPECT_EQ(opened[0].identifier, "SERIAL1");
    EXPECT_EQ(opened[0].connection_type, "USB");
    EXPECT_EQ(opened[0].pair_timeout, 15.0);
}

TEST_F(AfcSessionTest, AlreadyCancelledOpensNothing) {
    cancel->set();
    EXPECT_EQ(run(options()), "cancelled: Scan cancelled.");
    // Counts cannot be negative, so a sum of 0 means that neither call was made.
    EXPECT_EQ(phone->count("select_device") + phone->count("connect"), 0);
}

// An empty list is not treated as a passing fault: the phones are listed once, no wait is
// reported, and the failure is classified as "other".
TEST_F(AfcSessionTest, NoPhoneFailsAtOnceWithoutRetry) {
    phone->devices.clear();
    EXPECT_EQ(run(options()), "No iPhone found. Connect it by USB, unlock it, and tap Trust This Computer.");
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(phone->count("list_devices"), 1);
    EXPECT_EQ(kinds::classify(last_error), "other");
}

TEST_F(AfcSessionTest, LockedPhoneIsRetriedUntilTheWindowCloses) {
    phone->on_connect = [](const auto&) {
        throw device_link::NativeDeviceError("Unlock your iPhone to continue. (Pairing, code -17)", -17, "locked");
    };
    const std::string text = run(options());
    // The text for the kind comes first, and the device's own message follows as the details.
    EXPECT_EQ(text, kinds::failure("locked") + " Details: Unlock your iPhone to continue. (Pairing, code -17)");
    EXPECT_EQ(kinds::classify(last_error), "locked");
    // Attempts begin 1.5 s apart; the one failing at 43.5 s (43.5 + 1.5 reaches the 45 s window)
    // is the last, and is not reported as a wait.
    ASSERT_EQ(statuses.size(), 29u);
    // Entry i belongs to attempt i + 1, so the last one, i = 28, is attempt 29 at 42.0 s.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(statuses[i], (Status{"locked", kinds::message("locked"), i + 1, 1.5 * i})) << i;
    }
    // One more than the statuses: the thirtieth attempt fails with no pause after it, so the clock
    // stays at 43.5.
    EXPECT_EQ(phone->count("connect"), 30);
    EXPECT_DOUBLE_EQ(clock->monotonic(), 43.5);
}

// A retry is made only if the pause would end before 45 s: 43.4 + 1.5 = 44.9 is still inside,
// while 43.5 + 1.5 = 45.0 is not.
TEST_F(AfcSessionTest, RetryWindowBoundary) {
    struct Case {
        double fails_at;
        bool retried;
    };
    for (const Case c : {Case{43.4, true}, Case{43.5, false}, Case{44.9, false}}) {
        // Each case starts with a new phone, a clock at zero and no statuses, so nothing carries
        // over from the case before.
        phone = std::make_shared<ScriptedPhone>();
        phone_bridge::ScopedBackend use(phone);
        clock = std::make_shared<VirtualClock>();
        statuses.clear();
        int attempts = 0;
        // The clock is captured by copy, so the handler keeps this case's clock even after the
        // member is replaced.
        phone->on_connect = [&, clock = clock](const auto&) {
            if (++attempts > 1) return;
            // Moves the time forward during the call, as though the first attempt had taken that
            // long to fail.
            clock->set(c.fails_at);
            throw device_link::NativeDeviceError("The connection to your iPhone dropped.", std::nullopt, "lost");
        };
        const std::string text = run(options());
        EXPECT_EQ(text.empty(), c.retried) << c.fails_at << ": " << text;
        EXPECT_EQ(statuses.size(), c.retried ? 1u : 0u) << c.fails_at;
        if (c.retried) {
            EXPECT_EQ(statuses[0], (Status{"lost", kinds::message("lost"), 1, c.fails_at}));
        }
    }
}

// The fourth attempt succeeds. A change of kind from "locked" to "trust_pending" neither restarts
// the attempt numbers nor changes the 1.5 s between attempts.
TEST_F(AfcSessionTest, WaitsReportEveryKindAndUnlockingLetsTheScanGoOn) {
    int attempts = 0;
    phone->on_connect = [&](const auto&) {
        ++attempts;
        if (attempts <= 2) throw device_link::NativeDeviceError("locked", -17, "locked");
        if (attempts == 3) throw device_link::NativeDeviceError("pending", -19, "trust_pending");
    };
    EXPECT_EQ(run(options()), "");
    EXPECT_EQ(statuses, (std::vector<Status>{{"locked", kinds::message("locked"), 1, 0.0},
                                             {"locked", kinds::message("locked"), 2, 1.5},
                                             {"trust_pending", kinds::message("trust_pending"), 3, 3.0}}));
}

TEST_F(AfcSessionTest, FailuresThatAreNotRetryableEndTheSessionAtOnce) {
    struct Case {
        std::function<void()> fail;
        std::string text;
    };
    // An exception with no text of its own: the details then show its type name instead, without
    // any namespace or function around it.
    struct Quiet : std::exception {
        const char* what() const noexcept override { return ""; }
    };
    const std::vector<Case> cases = {
        {[] { throw device_link::NativeDeviceError("Apple's device service isn't running.", -3, "service_stopped"); },
         kinds::failure("service_stopped") + " Details: Apple's device service isn't running."},
        {[] { throw Quiet(); }, kinds::failure("other") + " Details: Quiet"},
        {[] { throw std::runtime_error("odd"); }, kinds::failure("other") + " Details: odd"},
    };
    for (const Case& c : cases) {
        phone = std::make_shared<ScriptedPhone>();
        phone_bridge::ScopedBackend use(phone);
        phone->on_connect = [&](const auto&) { c.fail(); };
        EXPECT_EQ(run(options()), c.text);
        EXPECT_EQ(phone->count("connect"), 1);
    }
    // The statuses are not cleared between the cases, so this one check covers all three.
    EXPECT_TRUE(statuses.empty());
}

// The callback sets the event just before the pause begins. The clock still at 0.0 shows that the
// session ended without waiting, and the single connect shows that it did not try again.
TEST_F(AfcSessionTest, CancelDuringThePauseEndsTheSession) {
    phone->on_connect = [](const auto&) { throw device_link::NativeDeviceError("locked", -17, "locked"); };
    SessionOptions session = options();
    session.status_callback = [this](const std::string&, const std::string&, int) { cancel->set(); };
    EXPECT_EQ(run(session), "cancelled: Scan cancelled.");
    EXPECT_EQ(phone->count("connect"), 1);
    EXPECT_DOUBLE_EQ(clock->monotonic(), 0.0);
}

// The callback only informs, so its exceptions are swallowed. Two failed attempts give two calls,
// and the third attempt connects.
TEST_F(AfcSessionTest, StatusCallbackThatThrowsDoesNotStopTheRetries) {
    int attempts = 0;
    phone->on_connect = [&](const auto&) {
        if (++attempts < 3) throw device_link::NativeDeviceError("locked", -17, "locked");
    };
    SessionOptions session = options();
    int calls = 0;
    session.status_callback = [&](const std::string&, const std::string&, int) {
        ++calls;
        throw std::runtime_error("callback broke");
    };
    EXPECT_EQ(run(session), "");
    EXPECT_EQ(calls, 2);
}

// With no event to wait on, the pause still has to pass on the session's clock: one failure moves
// it by exactly 1.5 s.
TEST_F(AfcSessionTest, WithoutCancelEventThePauseIsASleep) {
    int attempts = 0;
    phone->on_connect = [&](const auto&) {
        if (++attempts < 2) throw device_link::NativeDeviceError("not ready", -5, "not_ready");
    };
    SessionOptions session = options();
    session.cancel_event = nullptr;
    EXPECT_EQ(run(session), "");
    EXPECT_DOUBLE_EQ(clock->monotonic(), 1.5);
}

TEST_F(AfcSessionTest, HungOpeningTimesOutAfterThirtySecondsAndLateConnectionIsClosed) {
    clock = std::make_shared<VirtualClock>(0.0005);
    auto release = std::make_shared<Event>();
    // Captured by value, because this call is still blocked after run() has returned. The 10 s
    // limit keeps a broken test from hanging for good.
    phone->on_connect = [release](const auto&) { release->wait(10.0); };
    EXPECT_EQ(run(options()),
              "Connecting to the iPhone timed out. Check the USB cable, unlock the device, and try scanning again.");
    EXPECT_GE(clock->monotonic(), 30.0);
    // The limit may be overshot by a little, here up to 0.0375 s, because the session notices the
    // time only when it next looks at the clock.
    EXPECT_LT(clock->monotonic(), 30.0 + 0.025 * 1.5);
    EXPECT_EQ(phone->count("connect"), 1);
    EXPECT_EQ(kinds::classify(last_error), "other");
    // The stalled call returns a connection after all: it is closed at once and no AFC is opened.
    release->set();
    // The late connection is closed on another thread, so the test has to wait for that before it
    // reads the events.
    ASSERT_TRUE(phone->lockdown_closed.wait(10.0));
    EXPECT_EQ(phone->events(),
              (std::vector<std::string>{"open lockdown", "timeout lockdown 20", "shutdown lockdown", "close lockdown"}));
    EXPECT_EQ(phone->count("start_afc"), 0);
}

TEST_F(AfcSessionTest, CancelDuringTheWorkInterruptsThenClosesAfcFirst) {
    // Holds the request until the connection is interrupted, so the work can end early only if the
    // watcher acts on the cancel event.
    phone->on_request = [this](const std::string&, const std::string&) { phone->interrupted.wait(10.0); };
    const std::string text = run(options(), [this](const SessionPair& pair) {
        cancel->set();
        pair.afc->listdir("/DCIM");  // in flight until the watcher interrupts it
    });
    // Whatever the interrupted request itself gives, the caller is told of the cancelling.
    EXPECT_EQ(text, "cancelled: Scan cancelled.");
    // The watcher interrupts in registration order; the end then closes the AFC service first.
    const auto events = phone->events();
    // Stops here if the record is too short, since the next lines index into it. The first four
    // entries are the two openings and their time-outs.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[4], "work");
    EXPECT_EQ(events[5], "shutdown lockdown");
    std::vector<std::string> closes;
    // Only the closes are compared, because the watcher's shutdowns are mixed in with those of the
    // normal ending.
    for (const auto& event : events) {
        if (event.starts_with("close")) closes.push_back(event);
    }
    EXPECT_EQ(closes, (std::vector<std::string>{"close afc", "close lockdown"}));
    EXPECT_EQ(events.back(), "close lockdown");
}

TEST_F(AfcSessionTest, ErrorsOfTheWorkPassUnchangedAfterClosingAndAreNeverRetried) {
    // run() does not catch this type, so EXPECT_THROW sees the very exception the work threw, and
    // the phone must have been closed before it arrived.
    EXPECT_THROW(run(options(), [](const SessionPair&) { throw std::logic_error("the caller's own fault"); }),
                 std::logic_error);
    EXPECT_EQ(phone->events().back(), "close lockdown");
    // The cause has the kind "lost", which is retried while connecting. Once the work has begun it
    // is not, since a retry would run the caller's work a second time.
    EXPECT_EQ(run(options(),
                  [](const SessionPair&) {
                      throw ScanError("Could not read /DCIM.", std::make_exception_ptr(
                                                                 device_link::NativeDeviceError("x", 1, "lost")));
                  }),
              "Could not read /DCIM.");
    // One connection for each of the two runs.
    EXPECT_EQ(phone->count("connect"), 2);
    EXPECT_TRUE(statuses.empty());
}

TEST_F(AfcSessionTest, TargetsAndTheChoiceOfPhone) {
    struct Case {
        std::vector<phone_bridge::ListedDevice> listed;
        std::optional<DeviceTarget> target;
        std::string expected;  // "serial transport" opened, or the failure text
    };
    const std::string unsupported = "The device reported an unsupported connection. Reconnect the iPhone and try again.";
    // A USB phone is preferred even when it is listed after a network one, and an empty connection
    // type counts as USB. A phone without serial or identifier is opened by its udid. A given
    // target is used although nothing is listed, but its transport has to match exactly: "usb" is
    // refused where "USB" is accepted.
    const std::vector<Case> cases = {
        {{{.serial = "N1", .connection_type = "Network"}, {.serial = "U1", .connection_type = "USB"}},
         std::nullopt, "U1 USB"},
        {{{.serial = "N1", .connection_type = "Network"}, {.serial = "X1", .connection_type = ""}}, std::nullopt,
         "X1 USB"},
        {{{.serial = "N1", .connection_type = "Network"}}, std::nullopt, "N1 Network"},
        {{{.serial = "", .connection_type = "USB", .identifier = "", .udid = "U9"}}, std::nullopt, "U9 USB"},
        {{}, DeviceTarget{"T1", "Network"}, "T1 Network"},
        {{}, DeviceTarget{"T1", "Wi-Fi"}, unsupported},
        {{}, DeviceTarget{"T1", "usb"}, unsupported},
    };
    for (const Case& c : cases) {
        phone = std::make_shared<ScriptedPhone>();
        phone_bridge::ScopedBackend use(phone);
        phone->devices = c.listed;
        SessionOptions session = options();
        session.device = c.target;
        std::string opened;
        const std::string text = run(session, [&](const SessionPair& pair) {
            opened = pair.lockdown->udid() + " " + pair.lockdown->_kestrelyn_connection_type.value_or("?");
        });
        // An empty text means success, and then the phone that was opened is compared; otherwise
        // the failure text is.
        EXPECT_EQ(text.empty() ? opened : text, c.expected);
    }
}

// Both calls get null pointers, and the test passes if neither crashes or throws.
TEST(CloseConnection, NothingAndObjectsWithoutSocketAreHarmless) {
    _close_connection(std::shared_ptr<phone_bridge::LockdownConnection>());
    _interrupt_connection(std::shared_ptr<phone_bridge::AfcConnection>());
}

}  // namespace
}  // namespace ky::dcim_scan
