/*
 * Resolves a requested name to a real file in two stages, first by the text of the name, then by
 * the path on disk, and maps a file's extension to its content type.
 */
#include "webdesk/asset_file.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace ky::webdesk {

std::optional<std::filesystem::path> asset_file(const std::filesystem::path& folder, std::string_view name) {
    // An absolute name would replace `folder` in the join below. The test for ".." looks at the
    // text alone, so "a..b.js" is refused too.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(folder / std::string(name), error);
    if (error) return std::nullopt;
    // Inside means: the folder's parts are the first parts of the file's, and the file has more.
    const auto [folder_end, file_part] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
    // Whole parts are compared: with the folder "/srv/ui", "/srv/ui2/a.js" differs at "ui2" and is
    // refused. The second test refuses the folder itself, as for the name ".".
    if (folder_end != folder.end() || file_part == resolved.end()) return std::nullopt;
    if (!std::filesystem::is_regular_file(resolved, error)) return std::nullopt;
    return resolved;
}

const char* asset_content_type(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, const char*> TYPES[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    };
    const std::string extension = file.extension().string();
    // The match is case-sensitive and sees only the last extension: "app.min.js" counts as ".js".
    for (const auto& [ending, type] : TYPES)
        if (extension == ending) return type;
    return "application/octet-stream";
}

}  // namespace ky::webdesk
