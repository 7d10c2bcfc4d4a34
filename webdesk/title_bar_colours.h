#pragma once
// The title bar's colours by theme, as colour texts, and their colour words (red in the lowest
// byte, then green, then blue; the top byte 0). The window manager draws our title bar, so the
// program hands it only the dark or light preference (web_view_host.h); these stay the colours the
// title bar is meant to have.

#include <cstdint>
#include <string_view>

namespace ky::webdesk {

struct TitleBarColours {
    std::string_view caption;  // also the border
    std::string_view text;
};

inline constexpr TitleBarColours DARK_TITLE_BAR{"#070b14", "#eef4ff"};
inline constexpr TitleBarColours LIGHT_TITLE_BAR{"#f3f5fa", "#0b1220"};

// "#rrggbb" as red + green * 256 + blue * 65536. Throws ky::Error for a text of another form.
std::uint32_t colour(std::string_view text);

}  // namespace ky::webdesk
