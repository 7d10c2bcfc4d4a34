#pragma once
// The per-user runtime folder ($XDG_RUNTIME_DIR) where the program keeps its per-logon objects.

#include <filesystem>
#include <optional>

namespace ky::platform {

// $XDG_RUNTIME_DIR when it names an absolute, existing folder that belongs to the calling user and
// that nobody else may enter or change (as the XDG base directory rules require); otherwise none,
// since objects kept in a folder that others can reach could be taken over by them.
std::optional<std::filesystem::path> private_runtime_dir();

}  // namespace ky::platform
