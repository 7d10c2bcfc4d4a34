/*
 * Checks that starting Tk without a display fails cleanly, that words reach Tcl unparsed, and that
 * failures surface as exceptions. Tests needing a display get a virtual server from the fixture,
 * which sets DISPLAY before the test body creates its interpreter, because Tk looks the display up
 * at start-up. Calls stay on the creating thread, except for one made elsewhere to see it refused.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/tk/interpreter.h"
#include "platform/tk/message_box.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace ky::tk {
namespace {

using ky::testing::ScopedEnv;
using ky::testing::VirtualDisplay;

TEST(TkInterpreter, WithoutDisplayFailsWithTclError) {
    ScopedEnv display("DISPLAY", nullptr);
    try {
        Interpreter::create_with_tk();
        FAIL() << "Tk started without a display";
    } catch (const TclError& error) {
        EXPECT_NE(std::string(error.what()).find("display"), std::string::npos) << error.what();
    }
}

// The server is declared first because display is built from its name; members are destroyed in
// reverse, so the server also outlives the setting that points to it.
class TkWithDisplay : public ::testing::Test {
protected:
    VirtualDisplay server;
    ScopedEnv display{"DISPLAY", server.name().c_str()};
};

// Words with Tcl's own syntax reach the command unchanged, and nothing in them is run.
TEST_F(TkWithDisplay, WordsAreNeverParsedAsScript) {
    Interpreter interp = Interpreter::create_with_tk();
    for (const std::string text : {"IMG_[exec rm x].JPG", "100%x.JPG", "$HOME {unbalanced", "a \"quoted\" \\ word",
                                   "", "Caf\xc3\xa9 \xf0\x9f\x93\xb7"}) {
        // The empty text must still arrive as a word: were it dropped, `set ::probe` would merely
        // read the variable and return the previous text.
        EXPECT_EQ(interp.call({"set", "::probe", text}).text(), text);
        EXPECT_EQ(interp.call({"set", "::probe"}).text(), text);
    }
    EXPECT_EQ(interp.call({"llength", Obj::list({"one word", "[two]", "{three"})}).text(), "3");
    EXPECT_EQ(interp.call({"expr", Obj(40), "+", Obj(2)}).text(), "42");
    EXPECT_EQ(interp.call({"wm", "title", "."}).text(), "Kestrelyn");
    EXPECT_EQ(interp.call({"winfo", "class", "."}).text(), "Kestrelyn");
}

TEST_F(TkWithDisplay, FailingCommandAndForeignThreadThrow) {
    Interpreter interp = Interpreter::create_with_tk();
    try {
        interp.call({"no_such_command", "x"});
        FAIL() << "an unknown command succeeded";
    } catch (const TclError& error) {
        EXPECT_NE(std::string(error.what()).find("no_such_command"), std::string::npos) << error.what();
    }
    // The exception is raised on the other thread, kept in the future and rethrown by get().
    auto other = std::async(std::launch::async, [&] { interp.call({"set", "::x", "1"}); });
    EXPECT_THROW(other.get(), Error);
}

// The box is modal; a timer inside its event loop reads what it shows and presses OK, so the
// test never waits for a person.
TEST_F(TkWithDisplay, ErrorBoxShowsTitleAndTextAsGiven) {
    Interpreter interp = Interpreter::create_with_tk();
    interp.call({"wm", "withdraw", "."});
    const std::string title = "Unable to start [Kestrelyn]";
    const std::string message = "Kestrelyn could not start.\n\nIMG_[exec rm x].JPG $HOME {";
    // Queued before the box opens, since show_error_box blocks until answered. The script retries
    // every 20 ms until the OK button exists, and saves title and text before pressing it, while
    // the widgets can still be read.
    interp.call({"after", "50", R"TCL(
        proc ::inspect_box {} {
            if {![winfo exists .__tk__messagebox.ok]} { after 20 ::inspect_box; return }
            set ::seen [list [wm title .__tk__messagebox] [.__tk__messagebox.msg cget -text]]
            .__tk__messagebox.ok invoke
        }
        ::inspect_box
    )TCL"});
    show_error_box(interp, title, message);
    const Obj seen = interp.call({"set", "::seen"});
    EXPECT_EQ(interp.call({"lindex", seen, Obj(0)}).text(), title);
    EXPECT_EQ(interp.call({"lindex", seen, Obj(1)}).text(), message);
}

}  // namespace
}  // namespace ky::tk
