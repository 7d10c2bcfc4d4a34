// C++ callbacks run by Tk: errors stop at the Tcl boundary and reach the hook, "break" keeps class
// bindings from running, timers are Tk's own, and nothing of the layer works from another thread.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/tk/binding.h"
#include "platform/tk/command.h"
#include "platform/tk/fonts.h"
#include "platform/tk/message_box.h"
#include "platform/tk/photo.h"
#include "platform/tk/timers.h"
#include "platform/tk/tk_variable.h"
#include "platform/tk/widget_slots.h"
#include "tests/platform/tk_layer_fixture.h"
#include "tests/support/tk_harness.h"

namespace ky::tk {
namespace {

using ky::testing::click;
using ky::testing::pump_until;
using ky::testing::pump_until_viewable;

// An exception_ptr can be read only by throwing it again. The pointer must not be null, and an
// exception not derived from std::exception passes on to the caller.
std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(TkLayer, ThrowingCallbackReachesTheHookOnceAndTimersStillFire) {
    std::vector<std::string> reported;
    interp.set_error_hook([&](const std::exception_ptr& error) { reported.push_back(error_text(error)); });
    interp.call({"ttk::frame", ".area", "-width", 80, "-height", 40});
    interp.call({"pack", ".area"});
    // The frame has to be on the screen before the simulated click can reach it.
    ASSERT_TRUE(pump_until_viewable(interp, ".area"));
    int ran = 0;
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void, which is not a Flow.
    Command failing = Command::create(interp, [&](std::span<const Obj>) -> Flow {
        ++ran;
        throw Error("The handler failed.");
    });
    bind(interp, ".area", "<ButtonRelease-1>", failing);

    click(interp, ".area", 10, 10);
    EXPECT_EQ(ran, 1);
    // Comparing the whole list checks the text and also that one failure was reported exactly
    // once.
    EXPECT_EQ(reported, std::vector<std::string>{"The handler failed."});

    bool fired = false;
    after(interp, 0, [&] { fired = true; });
    // A delay of 0 does not run the callback inside after(); it fires when events are pumped. Its
    // arrival shows that the earlier failure did not stop the event loop.
    EXPECT_TRUE(pump_until(interp, [&] { return fired; }));

    // Tk's own errors in timers arrive at the same hook.
    interp.call({"after", "0", "error {A Tk timer failed.}"});
    // The first entry is the click's failure from above, so a size of two means that the timer's
    // error has been added.
    EXPECT_TRUE(pump_until(interp, [&] { return reported.size() == 2; }));
    EXPECT_EQ(reported.back(), "A Tk timer failed.");
}

// A request to end the process cannot unwind through Tcl's C frames; it waits at the boundary and
// comes out of the next call into the layer, past the error hook.
TEST_F(TkLayer, ExitRequestFromACallbackComesOutOfTheEventLoop) {
    int reported = 0;
    interp.set_error_hook([&](const std::exception_ptr&) { ++reported; });
    after(interp, 0, [] { throw ExitRequest{3}; });
    try {
        // The condition never becomes true, so an exception coming out of the pumping is the only
        // way past the FAIL below.
        pump_until(interp, [] { return false; });
        FAIL() << "the request to end the process was lost";
    } catch (const ExitRequest& exit) {
        EXPECT_EQ(exit.status, 3);
    }
    EXPECT_EQ(reported, 0);
    // An ordinary call must now give its normal result. If the request were still held at the
    // boundary, it would be thrown here.
    EXPECT_EQ(interp.call({"set", "::after_exit", "1"}).text(), "1") << "the request came out twice";
}

// A handler that asks for Break keeps the button's class binding, and so its -command, from running.
TEST_F(TkLayer, BreakKeepsTheClassBindingFromRunning) {
    // The proceed round is the control: it shows that the click does run -command when nothing
    // stops it, so the 0 in the stop round means something.
    for (const Flow flow : {Flow::proceed, Flow::stop}) {
        int invoked = 0;
        int handled = 0;
        Command on_click = Command::create(interp, [&](std::span<const Obj>) {
            ++invoked;
            return Flow::proceed;
        });
        Command handler = Command::create(interp, [&, flow](std::span<const Obj> args) {
            EXPECT_EQ(args.size(), 3u);
            // EXPECT_EQ lets the handler continue after a mismatch, and indexing past the end of a
            // span is undefined, hence the separate test of the size.
            if (args.size() == 3) {
                EXPECT_EQ(args[0].text(), ".button");
                EXPECT_EQ(args[1].to_int(), 7);
                EXPECT_EQ(args[2].to_int(), 5);
            }
            ++handled;
            return flow;
        });
        // The button is given the command's name as text, so `on_click` has to stay alive for as
        // long as the button can be clicked.
        interp.call({"ttk::button", ".button", "-text", "Scan", "-command", on_click.name()});
        interp.call({"pack", ".button"});
        ASSERT_TRUE(pump_until_viewable(interp, ".button"));
        // Tk runs a widget's own bindings before those of its class, and the class binding is what
        // invokes -command on release. The three codes arrive as separate arguments: ".button", 7
        // and 5 for the click below.
        bind(interp, ".button", "<ButtonRelease-1>", handler, {"%W", "%x", "%y"});

        click(interp, ".button", 7, 5);
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(invoked, flow == Flow::stop ? 0 : 1) << (flow == Flow::stop ? "stop" : "proceed");
        // The second round creates a widget with the same path, which Tk refuses while the first
        // one exists.
        interp.call({"destroy", ".button"});
    }
}

TEST_F(TkLayer, BindingsAddWithPlusAndTakeOnlyTkSubstitutions) {
    std::vector<std::string> calls;
    Command first = Command::create(interp, [&](std::span<const Obj>) {
        calls.push_back("first");
        return Flow::proceed;
    });
    Command second = Command::create(interp, [&](std::span<const Obj> args) {
        // The argument is what Tk puts in for %K, the name of the key, which gives "second
        // Escape".
        calls.push_back("second " + args[0].text());
        return Flow::proceed;
    });
    interp.call({"ttk::entry", ".entry"});
    interp.call({"pack", ".entry"});
    ASSERT_TRUE(pump_until_viewable(interp, ".entry"));
    bind(interp, ".entry", "<Escape>", first);
    // Without BindMode::add this binding would take the place of the first one, as in Tk itself.
    // With it both run, in the order they were bound.
    bind(interp, ".entry", "<Escape>", second, {"%K"}, BindMode::add);
    ky::testing::key(interp, ".entry", "<Escape>");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second Escape"}));

    // Only a fixed % code can follow the command: anything else would be script.
    for (std::string_view code : {"%%", "%", "%x; exec rm", "[exit]", "%Wx"})
        EXPECT_THROW(bind(interp, ".entry", "<Return>", first, {code}), Error) << code;
    // Asking for a binding without giving a script returns the current one. Empty text shows that
    // no refused code left a binding behind, not even "%Wx", which begins with a valid code.
    EXPECT_EQ(interp.call({"bind", ".entry", "<Return>"}).text(), "");
}

TEST_F(TkLayer, DoubleClickIsTwoClicksAndSeparateClicksAreNot) {
    int doubles = 0;
    Command on_double = Command::create(interp, [&](std::span<const Obj>) {
        ++doubles;
        return Flow::proceed;
    });
    interp.call({"ttk::frame", ".area", "-width", 80, "-height", 40});
    interp.call({"pack", ".area"});
    ASSERT_TRUE(pump_until_viewable(interp, ".area"));
    bind(interp, ".area", "<Double-Button-1>", on_double);
    click(interp, ".area", 5, 5);
    click(interp, ".area", 5, 5);
    // Both clicks hit the same point, so their position cannot be what keeps them apart; click()
    // has to make them separate in another way.
    EXPECT_EQ(doubles, 0);
    ky::testing::double_click(interp, ".area", 5, 5);
    EXPECT_EQ(doubles, 1);
}

TEST_F(TkLayer, CancelledTimerNeverFiresAndCancellingAllLeavesNothing) {
    std::vector<std::string> fired;
    const std::string cancelled = after(interp, 0, [&] { fired.push_back("cancelled"); });
    // Due 20 ms after the cancelled timer would have been. Once the witness has fired, the other
    // had its chance, so its absence is proof and not just a matter of waiting too briefly.
    after(interp, 20, [&] { fired.push_back("witness"); });
    after_cancel(interp, cancelled);
    after_cancel(interp, cancelled);  // a second cancel is harmless
    ASSERT_TRUE(pump_until(interp, [&] { return !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<std::string>{"witness"});
    // Timers made through after() have a command named "cb..." in the layer's namespace. Both ways
    // for a timer to end, firing and being cancelled, must delete it.
    EXPECT_EQ(our_commands("cb*"), std::vector<std::string>{}) << "a fired or cancelled timer kept its command";

    for (int i = 0; i < 3; ++i) after(interp, 60000, [&] { fired.push_back("late"); });
    interp.call({"after", "60000", "set ::tk_own_timer 1"});
    interp.call({"after", "idle", "set ::tk_own_idle 1"});
    // Three timers from the loop, one made by a Tcl script and one idle script: five in all.
    EXPECT_EQ(interp.call({"after", "info"}).elements().size(), 5u);
    // Takes the two scripted ones along as well, not only those created through after().
    cancel_all_timers(interp);
    EXPECT_EQ(interp.call({"after", "info"}).text(), "");
    EXPECT_EQ(our_commands("cb*"), std::vector<std::string>{});
    interp.call({"update"});
    EXPECT_EQ(fired, std::vector<std::string>{"witness"});
}

// A timer may arm another and cancel everything from inside a timer.
TEST_F(TkLayer, TimersArmedAndCancelledFromTimers) {
    int rounds = 0;
    // A named std::function, so that the callback can refer to itself and arm the next timer. It
    // is captured by reference and must outlive the last round. Rounds 1 and 2 arm another timer,
    // round 3 does not.
    std::function<void()> again = [&] {
        if (++rounds < 3) after(interp, 0, again);
    };
    after(interp, 0, again);
    ASSERT_TRUE(pump_until(interp, [&] { return rounds == 3; }));
    bool late = false;
    after(interp, 60000, [&] { late = true; });
    bool cancelled_all = false;
    after(interp, 0, [&] {
        // The timer doing this is itself still running, so cancelling everything must not break
        // the callback in progress. The checks below expect its own command to be gone too.
        cancel_all_timers(interp);
        cancelled_all = true;
    });
    ASSERT_TRUE(pump_until(interp, [&] { return cancelled_all; }));
    EXPECT_EQ(interp.call({"after", "info"}).text(), "");
    EXPECT_EQ(our_commands("cb*"), std::vector<std::string>{});
    EXPECT_FALSE(late);
}

// Every entry point of the layer refuses to run on a thread that does not own the interpreter.
TEST_F(TkLayer, EveryEntryPointRefusesAnotherThread) {
    interp.call({"ttk::frame", ".frame"});
    Command command = Command::create(interp, [](std::span<const Obj>) { return Flow::proceed; });
    Variable variable = Variable::create(interp, "value");
    Photo photo = Photo::create(interp);
    // Left pending on purpose: after the refused calls exactly this one timer must remain, neither
    // cancelled nor joined by another.
    const std::string timer = after(interp, 60000, [] {});
    const std::vector<std::uint8_t> pixel{1, 2, 3};
    struct Entry {
        const char* name;
        std::function<void()> call;
    };
    // The callables hold references to the objects above, which were created on the owning thread.
    // This works because the loop waits for each one to finish before going on.
    const std::vector<Entry> entries{
        {"call", [&] { interp.call({"set", "::x", "1"}); }},
        {"process_one_event", [&] { interp.process_one_event(EventWait::dont_wait); }},
        {"set_error_hook", [&] { interp.set_error_hook(nullptr); }},
        {"Command::create", [&] { Command::create(interp, [](std::span<const Obj>) { return Flow::proceed; }); }},
        {"bind", [&] { bind(interp, ".frame", "<Enter>", command); }},
        {"after", [&] { after(interp, 0, [] {}); }},
        {"after_cancel", [&] { after_cancel(interp, timer); }},
        {"cancel_all_timers", [&] { cancel_all_timers(interp); }},
        {"Variable::create", [&] { Variable::create(interp, "x"); }},
        {"Variable::set", [&] { variable.set("x"); }},
        {"Variable::value", [&] { variable.value(); }},
        {"Photo::create", [&] { Photo::create(interp); }},
        {"Photo::put_rgb", [&] { photo.put_rgb(1, 1, pixel); }},
        {"set_slot", [&] { set_slot(interp, ".frame", "mark", 1); }},
        {"find_slot", [&] { find_slot(interp, ".frame", "mark"); }},
        {"clear_slot", [&] { clear_slot(interp, ".frame", "mark"); }},
        {"ui_font", [&] { ui_font(interp, 10); }},
        {"mono_font_family", [&] { mono_font_family(interp); }},
        {"ask_yes_no", [&] { ask_yes_no(interp, ".", "Title", "Text"); }},
        {"show_info", [&] { show_info(interp, ".", "Title", "Text"); }},
        {"show_error_box", [&] { show_error_box(interp, "Title", "Text"); }},
    };
    ui_font(interp, 10);  // the family is chosen: the refusal must not depend on Tk being asked
    for (const Entry& entry : entries) {
        // The async policy forces a new thread. A deferred call would run inside get() on the
        // owning thread and would not be refused.
        auto other = std::async(std::launch::async, entry.call);
        // get() throws the exception from the other thread again here, where it can be checked.
        EXPECT_THROW(other.get(), Error) << entry.name;
    }
    // A refusal must come before any effect: the variable keeps its value, one timer is still
    // pending and the slot was never set.
    EXPECT_EQ(variable.text(), "value");
    EXPECT_EQ(interp.call({"after", "info"}).elements().size(), 1u);
    EXPECT_EQ(find_slot(interp, ".frame", "mark"), nullptr);
}

}  // namespace
}  // namespace ky::tk
