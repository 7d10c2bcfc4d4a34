/*
 * Describes a destination folder that need not exist yet. The text is first normalised, then cut
 * into components for a short label, while the volume figures come from the nearest folder that
 * exists.
 */
#include "webdesk/dest_info.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace fs = std::filesystem;

namespace ky::webdesk {
namespace {

constexpr const char* LABEL_SEPARATOR = " \u203A ";

// Splits at "/" and drops empty and "." parts, so "/a//./b/" gives a and b. The search result is
// capped at the text's length, so the last part is taken too and the next start lies past the end,
// which stops the loop.
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t slash = std::min(text.find('/', at), text.size());
        const std::string part = text.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

// The parent in the normal form: "/" stays "/", the top of a relative path is ".".
fs::path parent_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// The leading "/" is kept apart because the split loses it.
std::string _normal_path(const std::string& text) {
    const bool absolute = text.starts_with('/');
    std::string normal = absolute ? "/" : "";
    bool first = true;
    for (const std::string& part : components(text)) {
        if (!first) normal += '/';
        normal += part;
        first = false;
    }
    return normal.empty() ? "." : normal;
}

fs::path _existing(const fs::path& path) {
    fs::path at = _normal_path(path.string());
    while (true) {
        std::error_code error;
        // The overload with an error code does not throw; a failed look gives false and the search
        // climbs on.
        if (fs::exists(at, error)) return at;
        const fs::path parent = parent_of(at);
        // The top is its own parent, so this ends the climb when nothing exists.
        if (parent == at) return at;
        at = parent;
    }
}

fs::space_info disk_space(const fs::path& folder) {
    return fs::space(folder);
}

Value dest_info(const std::string& dest, const SpaceQuery& space) {
    const std::string path = _normal_path(dest);
    const bool absolute = path.starts_with('/');
    std::vector<std::string> parts = components(path);
    // The first component of a relative path counts like the anchor of an absolute one.
    if (!absolute && !parts.empty()) parts.erase(parts.begin());
    std::string label;
    // Keeps the last two components: "/home/u/Pictures/Trip" is labelled "Pictures › Trip", and
    // the relative "a/b" just "b".
    for (std::size_t i = parts.size() > 2 ? parts.size() - 2 : 0; i < parts.size(); ++i)
        label += (label.empty() ? "" : LABEL_SEPARATOR) + parts[i];
    // "/", "." and a single relative name leave no components, so the path itself is the label.
    if (label.empty()) label = path;

    Value free = nullptr;
    Value total = nullptr;
    try {
        // Both figures are assigned only after the query succeeds, so a failure leaves both null.
        const fs::space_info info = space(_existing(path));
        free = info.available;  // what the user may still write, as df shows it
        total = info.capacity;
    } catch (const fs::filesystem_error&) {
    } catch (const OsError&) {
    }
    return Value{
        {"path", path}, {"label", label}, {"drive", absolute ? "/" : ""}, {"free", free}, {"total", total}};
}

}  // namespace ky::webdesk
