/*
 * Builds each Tk command as a list of words and runs it in the interpreter; making, packing,
 * gridding and configuring a widget all end in apply. The two measuring functions walk the packed
 * widgets and ask Tk for their requested sizes: the width is the widest one, looking inside
 * frames, and the height is the sum.
 */
#include "classic/tk_widgets.h"

#include <algorithm>
#include <vector>

#include "platform/tk/tcl_error.h"

namespace ky::classic {

std::string WidgetMaker::make(std::string_view kind, const std::string& parent, Options options) {
    // The root's "." is dropped, as the name would otherwise begin with two dots: the first widget
    // in "." is ".w1", and one made inside it next is ".w1.w2". The counter is shared by all
    // parents and never goes back.
    const std::string path = (parent == "." ? std::string() : parent) + ".w" + std::to_string(++next_);
    apply({tk::Obj(kind), path}, options);
    return path;
}

void WidgetMaker::apply(std::initializer_list<tk::Obj> words, Options options) {
    std::vector<tk::Obj> all(words);
    for (const auto& [name, value] : options) {
        // Callers give option names without the dash: {"side", "left"} becomes the words -side and
        // left.
        all.emplace_back("-" + std::string(name));
        all.push_back(value);
    }
    interp_.call_words(all);
}

namespace {

bool wraps(tk::Interpreter& interp, const std::string& widget) {
    try {
        const std::string length = interp.call({widget, "cget", "-wraplength"}).text();
        // The length may be a screen distance with a unit, so Tk converts it to pixels; empty or
        // zero means no wrapping.
        return !length.empty() && interp.call({"winfo", "pixels", widget, length}).to_int() > 0;
    } catch (const tk::TclError&) {  // a widget without the option never wraps
        return false;
    }
}

}  // namespace

int packed_width_needed(tk::Interpreter& interp, const std::string& container) {
    int widest = 0;
    for (const tk::Obj& packed : interp.call({"pack", "slaves", container}).elements()) {
        const std::string widget = packed.text();
        const std::string kind = interp.call({"winfo", "class", widget}).text();
        int width = 0;
        if (kind == "Frame" || kind == "TFrame")
            width = packed_width_needed(interp, widget);
        else if (kind == "Canvas" || wraps(interp, widget))  // a canvas draws at any width
            continue;
        else
            width = static_cast<int>(interp.call({"winfo", "reqwidth", widget}).to_int());
        const std::vector<tk::Obj> info = interp.call({"pack", "info", widget}).elements();
        // The answer is a flat list of option names and values, hence the steps of two.
        for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
            if (info[i].text() != "-padx") continue;
            const std::vector<tk::Obj> sides = info[i + 1].elements();
            for (const tk::Obj& side : sides) width += static_cast<int>(side.to_int());
            // A single number stands for both sides, so it counts twice: 8 adds 16, while the pair
            // (0, 14) adds 14.
            if (sides.size() == 1) width += static_cast<int>(sides[0].to_int());
        }
        widest = std::max(widest, width);
    }
    return widest;
}

int packed_height_needed(tk::Interpreter& interp, const std::string& container) {
    int total = 0;
    for (const tk::Obj& packed : interp.call({"pack", "slaves", container}).elements()) {
        const std::string widget = packed.text();
        // A nested frame counts by its own request here, not by its contents as in
        // packed_width_needed.
        total += static_cast<int>(interp.call({"winfo", "reqheight", widget}).to_int());
        const std::vector<tk::Obj> info = interp.call({"pack", "info", widget}).elements();
        for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
            if (info[i].text() != "-pady") continue;
            const std::vector<tk::Obj> sides = info[i + 1].elements();
            for (const tk::Obj& side : sides) total += static_cast<int>(side.to_int());
            if (sides.size() == 1) total += static_cast<int>(sides[0].to_int());
        }
    }
    return total;
}

}  // namespace ky::classic
