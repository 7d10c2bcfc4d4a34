#pragma once
// The page itself: index.html read once at start, the demo script put in front of the page
// script in demo mode, and the per-run token put in on every answer.

#include <filesystem>
#include <string>
#include <string_view>

namespace ky::webdesk {

// The tag that loads the page script; demo mode puts the demo script right before it.
inline constexpr std::string_view PAGE_SCRIPT_TAG = R"(<script src="/ui/app.js">)";
// Where the page wants the token.
inline constexpr std::string_view TOKEN_MARK = "__TOKEN__";

// The text of `webui`/index.html, with `<script src="/ui/demo.js"></script>` in front of every
// PAGE_SCRIPT_TAG when `demo` is set. Throws ky::Error when the file is missing or not UTF-8,
// ky::OsError when it cannot be read (the new interface cannot start without its page).
std::string read_page(const std::filesystem::path& webui, bool demo);

// `page` with every TOKEN_MARK replaced by `token`.
std::string with_token(std::string_view page, std::string_view token);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace ky::webdesk
