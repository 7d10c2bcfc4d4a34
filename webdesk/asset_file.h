#pragma once
// Which file of the page folder a "/ui/" address names. The name comes from the request, so it
// may try to lead out of the folder: only a plain relative name whose file, with every symbolic
// link followed, lies inside the folder is answered.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ky::webdesk {

// The file that `name` (the decoded rest of the address) names inside `folder`, which must be
// a canonical path, or nothing when `name` is empty, holds "..", a backslash or a NUL byte,
// starts with "/", or leads (through a link or otherwise) to anything but a regular file inside
// `folder`. Never throws.
std::optional<std::filesystem::path> asset_file(const std::filesystem::path& folder, std::string_view name);

// The content type of a page file by its extension: .html "text/html; charset=utf-8",
// .js "text/javascript", .css "text/css", .svg "image/svg+xml", a few image and font types,
// else "application/octet-stream".
const char* asset_content_type(const std::filesystem::path& file);

}  // namespace ky::webdesk
