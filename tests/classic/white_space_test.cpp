// Typed text trimmed as Python's str.strip() trims it.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "classic/white_space.h"

namespace ky::classic {
namespace {

TEST(WhiteSpace, StripsUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  /data/Photos  ", "/data/Photos"},
        {"\u00a0/data/My Photos\u3000", "/data/My Photos"},  // no-break and ideographic spaces
        {"\u2028\u2009/x\u202f\u205f\u0085\x1c", "/x"},      // line separator, thin space, ...
        {"/data/a\u00a0b", "/data/a\u00a0b"},                // inside stays
        {"\u200b/x\u200b", "\u200b/x\u200b"},                // a zero-width space is not white space
        {"\xc0\xa0/x \xe3\x80", "\xc0\xa0/x \xe3\x80"},      // overlong and cut-off bytes stay
        {"/Fotos/Ünïcödé \t", "/Fotos/Ünïcödé"},
    };
    for (const auto& [text, stripped] : cases) EXPECT_EQ(strip_white_space(text), stripped) << text;
}

}  // namespace
}  // namespace ky::classic
