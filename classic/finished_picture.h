#pragma once
// The last steps of the theme's drawings: reduction of the large drawing with Lanczos, then either
// laid on an opaque background (the surfaces) or kept with its transparency (the icons).

#include <string_view>

#include "classic/pixels.h"

namespace ky::window_theme {

// `large` (premultiplied RGBA) reduced to size x size and laid on `background`: opaque RGB, so the
// rounded shape sits on the colour of the widget around it. Throws imaging's ImageError.
Pixels _finish_surface(const Pixels& large, int size, std::string_view background);

// `large` (premultiplied RGBA) reduced to size x size: straight RGBA, transparent where the
// drawing was.
Pixels _finish_transparent(const Pixels& large, int size);

}  // namespace ky::window_theme
