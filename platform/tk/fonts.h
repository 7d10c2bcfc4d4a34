#pragma once
// The program's two font families, chosen once per process from what Tk lists, and font values
// in Tk's list form {family size ?bold?}. Sizes are Tk point sizes, as the windows give them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tk/interpreter.h"

namespace ky::tk {

enum class FontWeight { normal, bold };

// The families we prefer, best first; the last is installed with the program's packages.
inline constexpr std::string_view UI_FAMILIES[] = {"Segoe UI", "Noto Sans", "DejaVu Sans"};
inline constexpr std::string_view MONO_FAMILIES[] = {"Consolas", "Noto Sans Mono", "DejaVu Sans Mono"};

// The first preference that `listed` holds; the last preference when none is listed, which the
// font system then matches as closely as it can.
std::string _choose_family(const std::vector<std::string>& listed, std::span<const std::string_view> preferences);

// The family for text and the one for fixed-width text, chosen from "font families" at the first
// call in the process and kept. Call on the interpreter's thread.
const std::string& ui_font_family(Interpreter& interp);
const std::string& mono_font_family(Interpreter& interp);

// {family size} or {family size bold} with the chosen family.
Obj ui_font(Interpreter& interp, int size, FontWeight weight = FontWeight::normal);
Obj mono_font(Interpreter& interp, int size, FontWeight weight = FontWeight::normal);

}  // namespace ky::tk
