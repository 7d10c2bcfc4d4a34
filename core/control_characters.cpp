#include "core/control_characters.h"

#include <cstdio>

namespace ky {
namespace {

// The length of the escaped character that starts at `at` (1 to 3 bytes), or 0 when none does.
std::size_t control_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x20 || first == 0x7f) return 1;
    // U+0080 to U+009F, in UTF-8 0xc2 0x80 to 0xc2 0x9f.
    if (first == 0xc2 && at + 1 < text.size() && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) return 2;
    // U+2028 and U+2029, which editors and viewers may show as line breaks.
    if (first == 0xe2 && at + 2 < text.size() && byte(at + 1) == 0x80 &&
        (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9))
        return 3;
    return 0;
}

}  // namespace

bool has_control_characters(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at)
        if (control_length(text, at) != 0) return true;
    return false;
}

std::string escape_control_characters(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = control_length(text, at);
        if (length == 0) {
            escaped += text[at++];
            continue;
        }
        const unsigned char first = static_cast<unsigned char>(text[at]);
        char code[8];
        if (first == '\n') {
            escaped += "\\n";
        } else if (first == '\r') {
            escaped += "\\r";
        } else if (first == '\t') {
            escaped += "\\t";
        } else if (length == 1) {
            std::snprintf(code, sizeof code, "\\x%02x", first);
            escaped += code;
        } else if (length == 2) {
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[at + 1]));
            escaped += code;
        } else {
            escaped += static_cast<unsigned char>(text[at + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        }
        at += length;
    }
    return escaped;
}

}  // namespace ky
