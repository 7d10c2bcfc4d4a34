/*
 * Draws a sidebar icon large, reduces it to 24 pixels with its transparency kept, and copies the
 * bytes into a new Tk photo.
 */
#include "classic/navigation_icon.h"

#include "classic/finished_picture.h"
#include "classic/surface_drawing.h"

namespace ky::window_theme {

tk::Photo navigation_icon(tk::Interpreter& root, int kind, std::string_view color) {
    constexpr int ICON_SIZE = 24;
    const Pixels icon = _finish_transparent(_draw_navigation_icon_large(kind, color), ICON_SIZE);
    tk::Photo photo = tk::Photo::create(root);
    photo.put_rgba(icon.width, icon.height, icon.bytes);
    return photo;
}

}  // namespace ky::window_theme
