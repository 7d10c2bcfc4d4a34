#pragma once
// The canonical form in which destination roots and recorded outputs are compared and stored.

#include <filesystem>

namespace ky::copy_records {

// `path` made absolute against the current folder, every symbolic link in the part that exists
// replaced by its target, and normalised (no "." or ".." components, no repeated or trailing
// separator). The part that does not exist yet follows unchanged, so a folder still to be
// created resolves too. Creates nothing; any thread. Throws OsError when the system cannot
// resolve the existing part (for example a folder it may not search, or a link loop).
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace ky::copy_records
