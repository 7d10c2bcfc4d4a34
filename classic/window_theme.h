#pragma once
// The classic window's look: one dark theme for the window and its photo preview window, layered
// on Tk's "clam" theme. This header gathers the theme's parts: the palette, the fonts, the styles
// with their drawn images, the dark frame, the debounced redraw, the header ribbon and the
// navigation icons. Everything but the palette runs on the Tk thread.

#include <string>
#include <vector>

#include "classic/colour.h"
#include "classic/header_ribbon.h"
#include "classic/navigation_icon.h"
#include "classic/palette.h"
#include "classic/redraw.h"
#include "classic/title_bar.h"
#include "platform/tk/fonts.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"

namespace ky::window_theme {

// The font families of the classic window, chosen once per process from what Tk lists.
inline const std::string& FONT_FAMILY(tk::Interpreter& interp) { return tk::ui_font_family(interp); }
inline const std::string& MONO_FONT_FAMILY(tk::Interpreter& interp) { return tk::mono_font_family(interp); }

// Installs the theme's styles on the current ttk theme (the caller selects "clam" first) and
// returns the 25 photo images its image elements show, in the order drawn: the card; the idle
// and the selected navigation entry; for "TButton", "Accent.TButton", "Quiet.TButton" and
// "Sidebar.TButton" their regular, active, down, disabled and focused images; the idle and the
// selected tab. The styles show these images, so the caller keeps them as long as the window
// lives. Nothing is caught: Tk's error ends the call (a second call fails when it creates its
// first image element again) and the steps before it stay in effect.
std::vector<tk::Photo> apply_theme(tk::Interpreter& root);

}  // namespace ky::window_theme
