#pragma once
// Making Tk widgets under generated path names and placing them, one Tcl word per value: the
// option values are Obj words or lists, never text spliced into a script.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/tk/interpreter.h"

namespace ky::classic {

using Options = std::initializer_list<std::pair<std::string_view, tk::Obj>>;

class WidgetMaker {
public:
    explicit WidgetMaker(tk::Interpreter& interp) : interp_(interp) {}

    // Creates a widget of the Tk command `kind` ("ttk::frame", "label", ...) as a child of
    // `parent` and returns its path.
    std::string make(std::string_view kind, const std::string& parent, Options options = {});

    // `pack`, `grid` or `configure` with the options, e.g. call("pack", w, {{"side", "left"}}).
    void pack(const std::string& widget, Options options = {}) { apply({"pack", widget}, options); }
    void grid(const std::string& widget, Options options = {}) { apply({"grid", widget}, options); }
    void configure(const std::string& widget, Options options) { apply({widget, "configure"}, options); }
    // Runs the words given, then "-option value" for each option.
    void apply(std::initializer_list<tk::Obj> words, Options options);

private:
    tk::Interpreter& interp_;
    int next_ = 0;
};

// How wide `container` must be for each widget packed in it to get the width it asks for, its
// -padx included. A frame counts as what is packed in it; a canvas, and a label that wraps
// (-wraplength), are left out, since they fit any width they are given. Asked while the widgets are being
// built, before Tk has laid them out.
int packed_width_needed(tk::Interpreter& interp, const std::string& container);

// How high `container` must be for the widgets packed in it, one above the other, each to get the
// height it asks for, its -pady included. Asked once Tk has worked out the requests (after
// "update idletasks"); a container whose own request is fixed (propagation off) still counts all
// that is packed in it.
int packed_height_needed(tk::Interpreter& interp, const std::string& container);

// A padding or margin pair such as (0, 14), as a Tcl list.
inline tk::Obj pair(int first, int second) { return tk::Obj::list({first, second}); }

}  // namespace ky::classic
