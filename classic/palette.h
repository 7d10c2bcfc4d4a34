#pragma once
// The classic window's seven colours, shared by its theme, its header ribbon, its photo preview
// window and the window itself. Each is "#" and six lower-case hexadecimal digits.

#include <string_view>

namespace ky::window_theme {

inline constexpr std::string_view BG = "#0c1423";
inline constexpr std::string_view SIDE = "#101c2e";
inline constexpr std::string_view CARD = "#142237";
inline constexpr std::string_view LINE = "#29415e";
inline constexpr std::string_view TEXT = "#ecf5ff";
inline constexpr std::string_view MUTED = "#a1b4c9";
inline constexpr std::string_view ACCENT = "#3698ff";

}  // namespace ky::window_theme
