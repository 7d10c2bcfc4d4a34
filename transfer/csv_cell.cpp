/*
 * Prepares receipt cells in two separate stages: _csv_cell changes the value itself, and
 * _csv_field turns a value into field text. Guarding first and quoting second makes the text =1,2
 * into "'=1,2" with the apostrophe inside the quotes.
 */
#include "transfer/csv_cell.h"

#include "transfer/utf8.h"

namespace ky::copy_records {

CsvValue _csv_cell(CsvValue value) {
    const std::string* text = std::get_if<std::string>(&value);
    if (!text) return value;
    size_t at = 0;
    while (at < text->size()) {
        char32_t code = 0;
        const size_t length = decode_utf8(*text, at, code);
        // Malformed bytes end the scan just as a non-space character does.
        if (length == 0 || !is_unicode_space(code)) break;
        at += length;
    }
    if (at < text->size()) {
        const char first = (*text)[at];
        // Only text gets here: "-5" as text becomes '-5, while the number -5 was returned above.
        if (first == '=' || first == '+' || first == '-' || first == '@') return "'" + *text;
    }
    return value;
}

std::string _csv_field(const CsvValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    const std::string& text = std::get<std::string>(value);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool is_valid_utf8(std::string_view text) {
    char32_t code = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = decode_utf8(text, at, code);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace ky::copy_records
