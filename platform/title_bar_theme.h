#pragma once
// The title bar's theme of this process's windows. On X11 the window manager draws the title bar
// and follows GTK's dark-theme preference, which GTK hands it as the window property
// _GTK_THEME_VARIANT; setting that property per window gives one window the dark title bar
// without changing the rest of the process's theme.

#include <string>

namespace ky::platform {

// The visible top-level GTK windows of this process whose title is exactly `title` get the dark
// variant, or lose it (GTK's own light default). Hidden windows and other titles are untouched;
// on a display that is not X11 nothing changes. GTK thread only. Answers how many windows it
// changed.
int prefer_dark_title_bars(const std::string& title, bool dark);

}  // namespace ky::platform
