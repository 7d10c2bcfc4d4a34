#pragma once
// The program's per-user folders (XDG base directories) and a destination's state folder.

#include <filesystem>
#include <optional>

namespace ky::data_paths {

// The program's folder name under each per-user base.
inline constexpr const char* NAME = "Kestrelyn";

// The user's home folder: $HOME, else the password database's entry. Throws ky::Error when
// neither names one.
std::filesystem::path home();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_data();
// $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path local_state();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path config_home();
// The program's own data folder: local_data()/Kestrelyn (settings.json, thumbs, webview).
std::filesystem::path app_data();

// The state folder of a resolved, absolute destination root: a direct child of it.
std::filesystem::path state_dir(const std::filesystem::path& dest_root);

// The state folder of a destination as the settings hold it, when that folder exists. Creates nothing.
std::optional<std::filesystem::path> existing_state_dir(const std::filesystem::path& dest);

// Moves the settings and logs of the former product Vellumcopier into our folders, once.
// Returns true when it moved anything.
bool migrate_app_data();

}  // namespace ky::data_paths
