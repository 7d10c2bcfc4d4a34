#pragma once
// The cells of the CSV receipt: the guard against text that a spreadsheet would run as a
// formula, and the common CSV quoting.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ky::copy_records {

// One cell value: a text or a whole number.
using CsvValue = std::variant<std::string, std::int64_t>;

// The formula guard. A text whose first character after any leading Unicode white space is
// "=", "+", "-" or "@" gains a leading apostrophe before the whole unchanged text; any other
// text and every number pass unchanged.
CsvValue _csv_cell(CsvValue value);

// The cell as CSV field text: a number in decimal; a text enclosed in double quotes, inner
// quotes doubled, only when it holds a comma, a double quote, a carriage return or a line feed.
std::string _csv_field(const CsvValue& value);

// True when `text` is well-formed UTF-8 (the receipt's encoding).
bool is_valid_utf8(std::string_view text);

}  // namespace ky::copy_records
