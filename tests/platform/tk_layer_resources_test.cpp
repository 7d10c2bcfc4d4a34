// What the layer owns inside Tk: photos, variables, widget slots, and how each handle ends with or
// after its interpreter.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tk/binding.h"
#include "platform/tk/command.h"
#include "platform/tk/photo.h"
#include "platform/tk/timers.h"
#include "platform/tk/tk_variable.h"
#include "platform/tk/widget_slots.h"
#include "tests/platform/tk_layer_fixture.h"

namespace ky::tk {
namespace {

bool image_exists(Interpreter& interp, const std::string& name) {
    for (const Obj& image : interp.call({"image", "names"}).elements())
        if (image.text() == name) return true;
    return false;
}

TEST_F(TkLayer, PhotosReadBackWhatWasWritten) {
    // Rows of a 2x2 picture: red, green / blue, dark grey.
    const std::vector<std::uint8_t> rgb{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    // The same colours with alpha: opaque, transparent / opaque, transparent.
    const std::vector<std::uint8_t> rgba{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 10, 20, 30, 0};
    struct Pixel {
        int x, y;
        const char* colour;
        bool transparent_with_alpha;
    };
    const Pixel pixels[] = {{0, 0, "255 0 0", false}, {1, 0, "0 255 0", true}, {0, 1, "0 0 255", false},
                            {1, 1, "10 20 30", true}};
    Photo opaque = Photo::create(interp);
    opaque.put_rgb(2, 2, rgb);
    Photo with_alpha = Photo::create(interp);
    with_alpha.put_rgba(2, 2, rgba);
    for (Photo* photo : {&opaque, &with_alpha}) {
        EXPECT_EQ(interp.call({"image", "width", photo->name()}).to_int(), 2);
        EXPECT_EQ(interp.call({"image", "height", photo->name()}).to_int(), 2);
    }
    for (const Pixel& p : pixels) {
        EXPECT_EQ(interp.call({opaque.name(), "get", p.x, p.y}).text(), p.colour) << p.x << "," << p.y;
        EXPECT_FALSE(interp.call({opaque.name(), "transparency", "get", p.x, p.y}).to_bool());
        EXPECT_EQ(interp.call({with_alpha.name(), "transparency", "get", p.x, p.y}).to_bool(), p.transparent_with_alpha)
            << p.x << "," << p.y;
        if (!p.transparent_with_alpha) {
            EXPECT_EQ(interp.call({with_alpha.name(), "get", p.x, p.y}).text(), p.colour) << p.x << "," << p.y;
        }
    }

    // A new picture replaces the old one whole, size included.
    opaque.put_rgb(1, 1, std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(interp.call({"image", "width", opaque.name()}).to_int(), 1);
    EXPECT_EQ(interp.call({opaque.name(), "get", 0, 0}).text(), "1 2 3");
    EXPECT_THROW(opaque.put_rgb(2, 2, std::vector<std::uint8_t>(11)), Error);
    EXPECT_THROW(opaque.put_rgba(0, 2, {}), Error);

    const std::string name = opaque.name();
    opaque.release();
    EXPECT_FALSE(image_exists(interp, name));
    EXPECT_TRUE(image_exists(interp, with_alpha.name()));
}

TEST_F(TkLayer, VariablesFollowWidgetsAndAreUnsetOnRelease) {
    std::optional<Variable> checked(Variable::create(interp, false));
    interp.call({"ttk::checkbutton", ".check", "-variable", checked->name()});
    EXPECT_FALSE(checked->to_bool());
    interp.call({".check", "invoke"});
    EXPECT_TRUE(checked->to_bool());
    checked->set(false);
    EXPECT_EQ(interp.call({".check", "instate", "selected"}).text(), "0");

    const std::string name = checked->name();
    checked.reset();
    EXPECT_FALSE(interp.call({"info", "exists", name}).to_bool());
}

// A slot lives as long as its widget: it goes when the widget is destroyed, or when only its
// parent is; bindings the caller made on <Destroy> still run.
TEST_F(TkLayer, SlotsGoWithTheirWidget) {
    struct Case {
        const char* name;
        const char* widget;
        const char* destroyed;
    };
    for (const Case& c : {Case{"itself", ".card", ".card"}, Case{"its parent", ".side.card", ".side"}}) {
        interp.call({"ttk::frame", ".side"});
        interp.call({"ttk::frame", c.widget});
        int own_destroy = 0;
        Command own = Command::create(interp, [&](std::span<const Obj>) {
            ++own_destroy;
            return Flow::proceed;
        });
        bind(interp, c.widget, "<Destroy>", own);
        auto value = std::make_shared<int>(42);
        std::weak_ptr<int> watch = value;
        set_slot(interp, c.widget, "_ribbon_width", std::move(value));
        set_slot(interp, c.widget, "_redraw_pending", std::string("after#3"));
        ASSERT_NE(slot_value<std::shared_ptr<int>>(interp, c.widget, "_ribbon_width"), nullptr) << c.name;
        EXPECT_EQ(**slot_value<std::shared_ptr<int>>(interp, c.widget, "_ribbon_width"), 42);
        EXPECT_EQ(*slot_value<std::string>(interp, c.widget, "_redraw_pending"), "after#3");
        EXPECT_EQ(slot_value<int>(interp, c.widget, "_redraw_pending"), nullptr) << "another type reads as absent";
        EXPECT_EQ(find_slot(interp, c.widget, "_ribbon_item"), nullptr);
        EXPECT_EQ(find_slot(interp, ".side", "_ribbon_width"), nullptr);

        interp.call({"destroy", c.destroyed});
        EXPECT_EQ(find_slot(interp, c.widget, "_ribbon_width"), nullptr) << c.name;
        EXPECT_EQ(find_slot(interp, c.widget, "_redraw_pending"), nullptr) << c.name;
        EXPECT_TRUE(watch.expired()) << c.name << ": the value was kept";
        EXPECT_EQ(own_destroy, 1) << c.name;

        // A new widget with the same path starts with no slots and gets its own cleanup.
        interp.call({"destroy", ".side"});
        interp.call({"ttk::frame", ".side"});
        interp.call({"ttk::frame", c.widget});
        EXPECT_EQ(find_slot(interp, c.widget, "_ribbon_width"), nullptr);
        set_slot(interp, c.widget, "_ribbon_width", 7);
        clear_slot(interp, c.widget, "_ribbon_width");
        EXPECT_EQ(find_slot(interp, c.widget, "_ribbon_width"), nullptr);
        set_slot(interp, c.widget, "_ribbon_width", 8);
        interp.call({"destroy", ".side"});
        if (std::string(c.widget) != ".side.card") interp.call({"destroy", c.widget});
        EXPECT_EQ(find_slot(interp, c.widget, "_ribbon_width"), nullptr) << c.name;
    }
    EXPECT_THROW(set_slot(interp, ".no_such_widget", "mark", 1), Error);
}

// Handles and their interpreter may end in either order: a handle released after the interpreter
// does nothing, and the interpreter's end releases what its tables held.
TEST_F(TkLayer, HandlesOutliveTheirInterpreter) {
    std::optional<Interpreter> other(Interpreter::create_with_tk());
    auto kept = std::make_shared<int>(1);
    std::weak_ptr<int> watch = kept;
    Command command = Command::create(*other, [kept](std::span<const Obj>) { return Flow::proceed; });
    kept.reset();
    Variable variable = Variable::create(*other, "x");
    Photo photo = Photo::create(*other);
    after(*other, 60000, [] {});
    other->call({"frame", ".held"});
    set_slot(*other, ".held", "_ribbon_image", std::make_shared<Photo>(Photo::create(*other)));

    other.reset();
    EXPECT_THROW(variable.set("y"), Error);
    EXPECT_THROW(photo.put_rgb(1, 1, std::vector<std::uint8_t>{1, 2, 3}), Error);
    command.release();
    variable.release();
    photo.release();
    EXPECT_TRUE(watch.expired()) << "a released command kept its function";

    // This test's own interpreter is untouched.
    EXPECT_EQ(interp.call({"winfo", "exists", "."}).text(), "1");
}

}  // namespace
}  // namespace ky::tk
