#pragma once
// White space around texts the user typed, as people expect it to be ignored.

#include <string>
#include <string_view>

namespace ky::classic {

// `text` without leading and trailing Unicode white space (the space separators such as U+00A0
// and U+3000, line and paragraph separators, next line, tabs, line breaks and the C0 field and
// record separators). Bytes that are not well-formed UTF-8 are kept.
std::string strip_white_space(std::string_view text);

}  // namespace ky::classic
