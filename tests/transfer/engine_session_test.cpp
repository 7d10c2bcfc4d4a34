/*
 * Runs device sessions against in-memory fake devices and pins down how they refuse, open, get
 * cancelled, time out and close. A SessionFixture hands the session a facade over its FakeDevices,
 * and the test then reads the outcome from the fake's call counters and from its journal of
 * shutdown and close calls. The stalled cases hold the phone's connect call, so that only a cancel
 * or the deadline can end the wait, and release it afterwards so that the late opening can finish.
 * The last two tests call the lost-session check and the closing helpers directly.
 */
#include "transfer/engine_session.h"

#include "device/device_faults.h"
#include "tests/transfer/fake_facade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ky::pull_engine {
namespace {

using testing::FakeDevices;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives a fixed marker when nothing is thrown, so a single comparison catches a missing error as
// well as a wrong text. Only exceptions derived from std::exception are turned into text; others
// pass through.
std::string error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Each options() call builds its facade over the same FakeDevices, so counters and journal add up
// over all sessions of one fixture. A case that needs counts from zero makes its own fixture.
struct SessionFixture {
    std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
    SessionOptions options(std::optional<std::string> device_id = "SERIAL1", std::string type = "USB") {
        return {.device_id = std::move(device_id), .connection_type = std::move(type),
                .facade = FakeDevices::facade(devices)};
    }
};

TEST(AfcSession, RefusesBeforeStartingAnything) {
    // The type is compared exactly: lower-case "usb" is refused just like an empty string.
    for (const char* type : {"usb", "Wi-Fi", ""}) {
        SessionFixture f;
        EXPECT_EQ(error_text([&] { _afc_session(f.options("S", type), [](AfcConnection&) {}); }),
                  "Connection type must be USB or Network.");
        EXPECT_EQ(f.devices->connect_calls, 0);
    }
    SessionFixture f;
    SessionOptions missing = f.options();
    missing.facade = {};
    EXPECT_EQ(error_text([&] { _afc_session(missing, [](AfcConnection&) {}); }),
              "The iPhone transfer component is unavailable. Reinstall Kestrelyn.");
    Event cancel;
    cancel.set();
    SessionOptions cancelled = f.options();
    cancelled.cancel_event = &cancel;
    EXPECT_THROW(_afc_session(cancelled, [](AfcConnection&) { FAIL(); }), TransferCancelled);
    EXPECT_EQ(f.devices->connect_calls, 0);
}

TEST(AfcSession, OpensNamedPhoneAndClosesAfcBeforeLockdown) {
    SessionFixture f;
    std::optional<std::string> seen_id;
    _afc_session(f.options("SERIAL1"), [&](AfcConnection& afc) { seen_id = afc._kestrelyn_device_id; });
    EXPECT_EQ(seen_id, "SERIAL1");
    // A named phone is connected to directly, without listing or selecting first. Neither count
    // goes below zero, so a sum of zero proves both are zero.
    EXPECT_EQ(f.devices->list_calls + f.devices->select_calls, 0);
    ASSERT_EQ(f.devices->connects.size(), 1u);
    const auto& c = f.devices->connects[0];
    EXPECT_EQ(c.serial, "SERIAL1");
    EXPECT_EQ(c.identifier, "SERIAL1");
    EXPECT_EQ(c.connection_type, "USB");
    EXPECT_EQ(c.pair_timeout, 15.0);
    EXPECT_EQ(f.devices->last_lockdown->socket->timeout, 30.0);
    // AFC runs over the phone that lockdown opened, so it goes first, and each connection is shut
    // down before it is closed.
    EXPECT_EQ(f.devices->journal->entries(),
              (std::vector<std::string>{"shutdown afc", "close afc", "shutdown lockdown", "close lockdown"}));
}

TEST(AfcSession, BodyErrorLeavesUnchangedAfterClosing) {
    SessionFixture f;
    EXPECT_EQ(error_text([&] { _afc_session(f.options(), [](AfcConnection&) { throw Error("body failed"); }); }),
              "body failed");
    EXPECT_EQ(f.devices->journal->entries().back(), "close lockdown");
}

TEST(AfcSession, WithoutDeviceIdTakesTheFirstPhoneOfTheType) {
    struct Case {
        std::vector<ListedDevice> listed;
        bool select_available;
        std::string type;
        std::string expected;  // serial opened, or the error text
    };
    // The opened id is the first non-empty one of serial, identifier and udid: the third case has
    // an empty serial, so "ID2" wins over "UD2". A phone of the other type is passed over, which
    // is why asking for Network with only U1 on USB gives the Wi-Fi sentence, while an empty list
    // gives the general one.
    const Case cases[] = {
        {{{.serial = "U1", .connection_type = "USB"}, {.serial = "N1", .connection_type = "Network"}}, true, "Network", "N1"},
        {{{.serial = "U1"}}, false, "USB", "U1"},
        {{{.serial = "", .identifier = "ID2", .udid = "UD2"}}, false, "USB", "ID2"},
        {{{.udid = "UD3"}}, false, "USB", "UD3"},
        {{{.serial = "U1", .connection_type = "USB"}},
         true, "Network",
         "The scanned iPhone is no longer available over Wi-Fi. Reconnect it and scan again, or use a USB cable."},
        {{}, true, "USB", "No iPhone is available. Connect it by USB, unlock it, and tap Trust."},
        {{{.connection_type = "USB"}}, false, "USB",
         "The connected iPhone could not be identified. Reconnect it and scan again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SessionFixture f;
        f.devices->listed = c.listed;
        f.devices->select_available = c.select_available;
        std::string opened;
        const std::string error =
            error_text([&] { _afc_session(f.options(std::nullopt, c.type), [&](AfcConnection& a) { opened = *a._kestrelyn_device_id; }); });
        // The comparison binds tighter than the conditional: without an error the opened id is
        // checked, otherwise the error text.
        EXPECT_EQ(error == "(no error)" ? opened : error, c.expected);
    }
}

TEST(AfcSession, CancelDuringAStalledOpenEndsAtOnceAndTheLateConnectionIsClosed) {
    SessionFixture f;
    f.devices->stall = true;
    Event cancel;
    SessionOptions options = f.options();
    options.cancel_event = &cancel;
    std::chrono::steady_clock::time_point cancelled_at;
    std::jthread canceller([&] {
        // Only once the opening is inside the phone's call: a cancel before it would never reach it.
        EXPECT_TRUE(f.devices->connect_stalled.wait(10));
        // Stored before the event is set, so the main thread, which the event releases, reads a
        // finished value.
        cancelled_at = std::chrono::steady_clock::now();
        cancel.set();
    });
    EXPECT_THROW(_afc_session(options, [](AfcConnection&) { FAIL(); }), TransferCancelled);
    // One poll is 25 ms and the deadline is 30 s away; the bound leaves a loaded machine room.
    EXPECT_LT(seconds_since(cancelled_at), 3.0);
    canceller.join();
    // The phone answers only now; the session is gone, so the connection is closed at once.
    f.devices->release_connect.set();
    ASSERT_TRUE(f.devices->connect_returned.wait(30));
    // The connect call returns before the session's leftover work has closed the connection, so
    // the journal is polled for up to 2000 times 5 ms, or 10 s. No AFC entry is expected, because
    // the session ended before AFC was opened.
    for (int i = 0; i < 2000 && f.devices->journal->entries().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f.devices->journal->entries(), (std::vector<std::string>{"shutdown lockdown", "close lockdown"}));
}

TEST(AfcSession, DeadlineGivesTheTimeoutSentence) {
    SessionFixture f;
    f.devices->stall = true;
    SessionOptions options = f.options();
    options.connection_timeout = 0.1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([&] { _afc_session(options, [](AfcConnection&) {}); }),
              "Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again.");
    EXPECT_LT(seconds_since(start), 3.0);  // the phone never answers: only the deadline ends this
    // Releases the held call so that the left-behind opening ends before the test does.
    f.devices->release_connect.set();
    ASSERT_TRUE(f.devices->connect_returned.wait(30));
}

TEST(AfcSession, CancelDuringTheBodyInterruptsBothConnections) {
    SessionFixture f;
    Event cancel, reading;
    SessionOptions options = f.options();
    options.cancel_event = &cancel;
    std::jthread canceller([&] {
        ASSERT_TRUE(reading.wait(10));
        cancel.set();
    });
    EXPECT_THROW(_afc_session(options,
                              [&](AfcConnection& afc) {
                                  // Set before the read, since the body cannot signal once it is
                                  // inside it.
                                  reading.set();
                                  afc.fread(1, 10);
                              }),
                 TransferCancelled);
    const auto entries = f.devices->journal->entries();
    ASSERT_GE(entries.size(), 2u);
    // A cancel shuts down lockdown before AFC, the reverse of the normal closing order. What
    // follows is ordinary closing, of which only the last entry is fixed here.
    EXPECT_EQ(entries[0], "shutdown lockdown");
    EXPECT_EQ(entries[1], "shutdown afc");
    EXPECT_EQ(entries.back(), "close lockdown");
}

TEST(AfcSession, OpeningFailureLeavesWithItsKind) {
    SessionFixture f;
    f.devices->connect_failure_kind = "locked";
    try {
        _afc_session(f.options(), [](AfcConnection&) {});
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(device_faults::classify(e), "locked");
    }
}

TEST(IsSessionLost, Table) {
    using device_link::NativeDeviceError;
    EXPECT_TRUE(_is_session_lost(SessionLost("gone")));
    EXPECT_TRUE(_is_session_lost(NativeDeviceError("x", std::nullopt, "lost")));
    EXPECT_TRUE(_is_session_lost(NativeDeviceError("x", std::nullopt, "timeout")));
    EXPECT_TRUE(_is_session_lost(NativeDeviceError("x", std::nullopt, "no_device")));
    EXPECT_FALSE(_is_session_lost(NativeDeviceError("x", std::nullopt, "locked")));
    // The same sentence as a real timeout, but in a plain Error: the verdict rests on the error's
    // type and kind, not on its text.
    EXPECT_FALSE(_is_session_lost(Error("Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again.")));
    EXPECT_FALSE(_is_session_lost(std::exception_ptr()));
}

TEST(CloseConnection, ToleratesNothingAndFailingClose) {
    // The casts name the connection type, which a bare nullptr would leave open.
    _close_connection(static_cast<AfcConnection*>(nullptr));
    _interrupt_connection(static_cast<LockdownConnection*>(nullptr));
    testing::ScriptedAfc afc;
    _close_connection(&afc);
    EXPECT_EQ(afc.socket->shutdowns, 1);
}

}  // namespace
}  // namespace ky::pull_engine
