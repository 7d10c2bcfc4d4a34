#pragma once
// Reading UTF-8 one character at a time, for the receipt's formula guard and encoding check, for
// the checkpoint's JSON text and for the white space around texts people type.

#include <cstddef>
#include <string_view>

namespace ky::copy_records {

// The length of the well-formed UTF-8 sequence at `text[at]`, storing its value in `code`; 0 when
// the bytes there are not one (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code);

// White space as Unicode counts it (space separators such as U+00A0 and U+3000, line and
// paragraph separators, next line) plus the C0 controls that break lines, fields and records.
bool is_unicode_space(char32_t code);

}  // namespace ky::copy_records
