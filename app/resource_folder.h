#pragma once
// The resource folder's names as the interfaces use them: its root and the help page's address.
// The rule that finds the folder is ky::resource_folder() in core.

#include <filesystem>
#include <string>

namespace ky::resources {

// ky::resource_folder(); may throw ky::Error when the program's own file cannot be found.
const std::filesystem::path& ROOT();
// The file:// address of the help page, ui_assets/help.html in the resource folder.
const std::string& HELP_URL();

// A file:// address of an absolute path, bytes outside the unreserved set percent-encoded.
std::string _file_url(const std::filesystem::path& path);

}  // namespace ky::resources
