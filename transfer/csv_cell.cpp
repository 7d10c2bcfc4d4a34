#include "transfer/csv_cell.h"

#include <optional>

namespace ky::copy_records {
namespace {

// Decodes the well-formed UTF-8 sequence at `text[at]`, advancing `at`; nothing when the bytes
// there are not one (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<char32_t> decode_utf8(std::string_view text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    char32_t code;
    char32_t minimum;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, code = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, code = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(at + i) & 0x3f);
    }
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
    at += length;
    return code;
}

// White space as Python's str.isspace() knows it: the separators of Unicode and the C0 controls
// that count as line and field breaks.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

CsvValue _csv_cell(CsvValue value) {
    const std::string* text = std::get_if<std::string>(&value);
    if (!text) return value;
    size_t at = 0;
    while (at < text->size()) {
        size_t next = at;
        const std::optional<char32_t> code = decode_utf8(*text, next);
        if (!code || !is_unicode_space(*code)) break;
        at = next;
    }
    if (at < text->size()) {
        const char first = (*text)[at];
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
    size_t at = 0;
    while (at < text.size()) {
        if (!decode_utf8(text, at)) return false;
    }
    return true;
}

}  // namespace ky::copy_records
