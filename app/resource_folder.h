#pragma once
// The resource folder: where the program's own files are (the page `webui`, the artwork and the
// help page in `ui_assets`). Worked out once, on first use; may throw ky::Error when the
// program's own file cannot be found. Safe from any thread.

#include <filesystem>
#include <string>

namespace ky::resource_folder {

// The running program's folder when the page folder `webui` is beside it; for a program run from
// the build tree, the source tree.
const std::filesystem::path& ROOT();
// The file:// address of the help page, ui_assets/help.html in the resource folder.
const std::string& HELP_URL();

// The resource folder for a program in `program_folder` built in `build_root` from `source_root`.
std::filesystem::path _resource_root(const std::filesystem::path& program_folder,
                                     const std::filesystem::path& build_root,
                                     const std::filesystem::path& source_root);
// A file:// address of an absolute path, bytes outside the unreserved set percent-encoded.
std::string _file_url(const std::filesystem::path& path);

}  // namespace ky::resource_folder
