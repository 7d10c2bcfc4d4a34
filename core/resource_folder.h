#pragma once
// The folder of the program's own files (ui_assets, webui, the icon): the program's folder when
// they are installed beside it, else the source tree, so that a program run from the build tree
// finds the artwork in the repository.

#include <filesystem>

namespace ky {

// Safe from any thread; cheap after the first call.
const std::filesystem::path& resource_folder();

// The rule itself, for tests: `program_folder` when it holds "ui_assets", else `source_tree`.
std::filesystem::path _choose_resource_folder(const std::filesystem::path& program_folder,
                                              const std::filesystem::path& source_tree);

}  // namespace ky
