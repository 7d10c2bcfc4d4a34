#pragma once
// The folder of the program's own files (the page `webui`, the artwork and the help page in
// `ui_assets`): the program's folder when they are installed beside it; for a program run from the
// build tree, the source tree.

#include <filesystem>

namespace ky {

// Worked out once, on first use; safe from any thread. Throws ky::Error when the program's own
// file cannot be found.
const std::filesystem::path& resource_folder();

// The folder of the running program's own file. Throws ky::Error "The program's own file could not
// be found: ..." when it cannot be found.
std::filesystem::path program_folder();
// The build tree this program was built in (empty when none is known): a program inside it finds
// its artwork in the source tree and its modules in their own build folders.
std::filesystem::path build_tree();
// Whether `folder` is `root` or lies below it, compared lexically.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& root);

// The rule itself, for tests: `program_folder` when `webui` or `ui_assets` is beside it; a program
// inside `build_root` takes `source_root`; any other its own folder.
std::filesystem::path _resource_root(const std::filesystem::path& program_folder,
                                     const std::filesystem::path& build_root,
                                     const std::filesystem::path& source_root);

}  // namespace ky
