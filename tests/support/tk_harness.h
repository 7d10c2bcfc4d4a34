#pragma once
// Driving real Tk windows in a test as a person would: events pumped until something holds,
// clicks and keys delivered through Tk's own event handling (so class bindings run as for a real
// click), and screenshots for people to look at. Tests assert on behaviour and texts; only where
// the fault is a picture (a focus ring, a colour) do they read the pixels of a widget's box
// (grab_box). Use on the interpreter's thread, under a VirtualDisplay.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"
#include "platform/tk/timers.h"
#include "tests/support/child_process.h"

namespace ky::testing {

// Processes Tk events without waiting until `done` holds or `limit` has passed; returns whether it
// holds. Between rounds without events it yields for a millisecond, so waiting on the X server's
// answer does not spin a core. The limit only bounds a failure; a passing test never reaches it,
// and a test that has failed fatally meanwhile (in a callback run by these events) stops at once.
inline bool pump_until(tk::Interpreter& interp, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline || ::testing::Test::HasFatalFailure()) return false;
        if (!interp.process_one_event(tk::EventWait::dont_wait))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Maps nothing itself: waits until the widget is shown on the screen.
inline bool pump_until_viewable(tk::Interpreter& interp, std::string_view widget) {
    return pump_until(interp, [&] { return interp.call({"winfo", "viewable", tk::Obj(widget)}).to_bool(); });
}

namespace detail {

// Event times of our own: Tk takes two presses within 500 ms of each other for a double click,
// so separate clicks are spread a second apart and the presses of a double click 10 ms apart.
inline std::uint32_t next_event_time(std::uint32_t step) {
    static std::uint32_t time = 1000000;
    time += step;
    return time;
}

inline void press_and_release(tk::Interpreter& interp, std::string_view widget, int x, int y, std::uint32_t time) {
    const tk::Obj path(widget);
    interp.call({"event", "generate", path, "<ButtonPress-1>", "-x", x, "-y", y, "-time", time});
    interp.call({"event", "generate", path, "<ButtonRelease-1>", "-x", x, "-y", y, "-time", time + 1});
}

}  // namespace detail

// A click of the first button at (x, y) inside the widget: press and release.
inline void click(tk::Interpreter& interp, std::string_view widget, int x, int y) {
    detail::press_and_release(interp, widget, x, y, detail::next_event_time(1000));
}

inline void double_click(tk::Interpreter& interp, std::string_view widget, int x, int y) {
    detail::press_and_release(interp, widget, x, y, detail::next_event_time(1000));
    detail::press_and_release(interp, widget, x, y, detail::next_event_time(10));
}

// A key such as "<Escape>" or "<Return>" typed into the widget: the widget gets the focus first
// (focus -force, as a click would give it), since Tk delivers keys to the focused window.
inline void key(tk::Interpreter& interp, std::string_view widget, std::string_view sequence) {
    const tk::Obj path(widget);
    interp.call({"focus", "-force", path});
    if (!pump_until(interp, [&] { return interp.call({"focus"}).text() == widget; }))
        throw std::runtime_error("the widget " + std::string(widget) + " did not get the focus");
    interp.call({"event", "generate", path, tk::Obj(sequence)});
}

// What a Tk message box showed: its title, its text and the window that owns it.
struct MessageBoxSeen {
    std::string title, message, owner;
    bool operator==(const MessageBoxSeen&) const = default;
};

// Answers the next message box of the window `parent` ("." or a toplevel's path) by pressing
// `button` ("ok", "yes", "no") once the box is up, after noting what it shows in `seen`. The boxes
// are modal, so this arms a timer that runs inside the box's own event loop and looks again every
// 10 ms until the box is there; the test never waits for a person.
inline void answer_message_box(tk::Interpreter& interp, const std::string& parent, const std::string& button,
                               MessageBoxSeen& seen) {
    const std::string box = (parent == "." ? std::string() : parent) + ".__tk__messagebox";
    auto look = std::make_shared<std::function<void()>>();
    *look = [&interp, &seen, box, button, weak = std::weak_ptr(look)] {
        if (!interp.call({"winfo", "exists", box + "." + button}).to_bool()) {
            if (const auto again = weak.lock()) tk::after(interp, 10, [again] { (*again)(); });
            return;
        }
        seen = {interp.call({"wm", "title", box}).text(), interp.call({box + ".msg", "cget", "-text"}).text(),
                interp.call({"wm", "transient", box}).text()};
        interp.call({box + "." + button, "invoke"});
    };
    tk::after(interp, 10, [look] { (*look)(); });
}

// What the X server shows inside a rectangle of the screen: rows of RGB bytes.
struct ScreenBox {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
    bool operator==(const ScreenBox&) const = default;
};

// The pixels of the widget's box as they are on the screen now (after `update`, which waits until
// the X server has drawn everything asked of it). The only way a test sees a look that no widget
// option tells, such as a focus ring; throws when the picture cannot be taken.
inline ScreenBox grab_box(tk::Interpreter& interp, std::string_view widget) {
    interp.call({"update"});
    const tk::Obj path(widget);
    auto number = [&](const char* query) { return static_cast<int>(interp.call({"winfo", query, path}).to_int()); };
    ScreenBox box{number("width"), number("height"), {}};
    const std::string crop = std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                             std::to_string(number("rootx")) + "+" + std::to_string(number("rooty"));
    const ProgramResult taken =
        run_program(Launch{"import", {"-window", "root", "-crop", crop, "-depth", "8", "ppm:-"}, {}});
    if (taken.status != 0) throw std::runtime_error("import could not grab " + std::string(widget) + ": " + taken.err);
    // A binary PPM: "P6", width, height, the largest value (255), one white space, then the rows.
    std::istringstream header(taken.out);
    std::string magic;
    int width = 0, height = 0, largest = 0;
    header >> magic >> width >> height >> largest;
    const std::size_t size = static_cast<std::size_t>(box.width) * box.height * 3;
    const std::streamoff start = header.tellg() + std::streamoff(1);
    if (magic != "P6" || width != box.width || height != box.height || largest != 255 || header.fail() ||
        taken.out.size() < static_cast<std::size_t>(start) + size)
        throw std::runtime_error("import gave no picture of " + std::string(widget) + " as asked");
    box.rgb.assign(taken.out.begin() + start, taken.out.begin() + start + static_cast<std::streamoff>(size));
    return box;
}

// Saves a grabbed box as `name`.png in the folder that KY_SCREENSHOT_DIR names, for people to
// look at; without that variable nothing is saved.
inline void keep_box(tk::Interpreter& interp, const ScreenBox& box, const std::string& name) {
    const char* folder = std::getenv("KY_SCREENSHOT_DIR");
    if (!folder || !*folder) return;
    std::filesystem::create_directories(folder);
    tk::Photo photo = tk::Photo::create(interp);
    photo.put_rgb(box.width, box.height, box.rgb);
    interp.call({photo.name(), "write", (std::filesystem::path(folder) / (name + ".png")).string(), "-format", "png"});
}

// Saves the whole screen as `name`.png in the folder that KY_SCREENSHOT_DIR names, and returns its
// path; without that variable nothing is taken. Throws when the picture cannot be taken.
inline std::optional<std::filesystem::path> screenshot(tk::Interpreter& interp, const std::string& name) {
    const char* folder = std::getenv("KY_SCREENSHOT_DIR");
    if (!folder || !*folder) return std::nullopt;
    interp.call({"update"});  // everything drawn first
    std::filesystem::create_directories(folder);
    const std::filesystem::path shot = std::filesystem::path(folder) / (name + ".png");
    const ProgramResult taken = run_program(Launch{"import", {"-window", "root", shot.string()}, {}});
    if (taken.status != 0) throw std::runtime_error("import could not take a screenshot: " + taken.err);
    return shot;
}

}  // namespace ky::testing
