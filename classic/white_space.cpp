#include "classic/white_space.h"

#include "transfer/utf8.h"

namespace ky::classic {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::string strip_white_space(std::string_view text) {
    std::size_t begin = text.size();  // where the first other character starts
    std::size_t end = 0;              // where the last other character ends
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = copy_records::decode_utf8(text, at, code);
        if (length == 0 || !is_white_space(code)) {
            const std::size_t width = length == 0 ? 1 : length;
            if (begin == text.size()) begin = at;
            end = at + width;
            at += width;
        } else {
            at += length;
        }
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

}  // namespace ky::classic
