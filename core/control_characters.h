#pragma once
// Text from outside (a phone's file names and values, the texts of its errors) written into one
// line of a log: every control character, and the Unicode line, paragraph and next-line breaks,
// written as a visible escape, so that no such text can end a line or begin one that looks like
// the program's own. Everything else, invalid UTF-8 included, is kept as it is.

#include <string>
#include <string_view>

namespace ky {

// "\n", "\r" and "\t" for those three; "\x1b" (two lower-case hexadecimal digits) for the other
// C0 controls and DEL; "\u0085" for the C1 controls and "\u2028", "\u2029" for the two separators.
std::string escape_control_characters(std::string_view text);

// Whether escape_control_characters would change the text.
bool has_control_characters(std::string_view text);

}  // namespace ky
