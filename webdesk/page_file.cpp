/*
 * Reads the page's HTML from disk and fills it in by plain text replacement. The text is checked
 * as UTF-8 once, in `read_page`; `with_token` then works on a text it is given and checks nothing
 * again. No state is kept between calls.
 */
#include "webdesk/page_file.h"

#include <optional>

#include "core/error.h"
#include "webdesk/file_bytes.h"

namespace ky::webdesk {
namespace {

// Copies the stretches between matches and puts `to` in place of each match. The search resumes
// after the match in `text`, never in the output, so `to` may itself contain `from`, as the demo
// replacement does. `from` must not be empty, or the search would not move on.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    return out.append(text, start);
}

}  // namespace

std::string read_page(const std::filesystem::path& webui, bool demo) {
    const std::filesystem::path file = webui / "index.html";
    std::optional<std::string> read = read_regular_file(file);
    if (!read) throw Error("The page " + file.string() + " does not exist.");
    std::string text = std::move(*read);
    if (!is_utf8(text)) throw Error("The page " + file.string() + " is not UTF-8 text.");
    if (!demo) return text;
    const std::string with_demo = R"(<script src="/ui/demo.js"></script>)" + std::string(PAGE_SCRIPT_TAG);
    return replace_all(text, PAGE_SCRIPT_TAG, with_demo);
}

std::string with_token(std::string_view page, std::string_view token) { return replace_all(page, TOKEN_MARK, token); }

bool is_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range depends on the lead: E0 needs A0 or more and F0 needs 90 or more
        // (no overlong forms), ED stops at 9F (no surrogates), F4 at 8F (nothing past U+10FFFF).
        // ED must be tested before the E1 to EF range that includes it: ED A0 80 is refused here.
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else return false;
        // Must come before the reads below: a sequence cut off by the end of the text is refused,
        // not read past.
        if (size - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace ky::webdesk
