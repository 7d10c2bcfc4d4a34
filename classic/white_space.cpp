#include "classic/white_space.h"

#include "transfer/utf8.h"

namespace ky::classic {

std::string strip_white_space(std::string_view text) {
    std::size_t begin = text.size();  // where the first other character starts
    std::size_t end = 0;              // where the last other character ends
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = copy_records::decode_utf8(text, at, code);
        // A byte that starts no well-formed character is kept as it is.
        const bool kept = length == 0 || !copy_records::is_unicode_space(code);
        const std::size_t width = length == 0 ? 1 : length;
        if (kept) {
            if (begin == text.size()) begin = at;
            end = at + width;
        }
        at += width;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

}  // namespace ky::classic
