#pragma once
// Start at login: the XDG autostart entry "Kestrelyn.desktop" in $XDG_CONFIG_HOME/autostart,
// which the desktop session runs when the user logs in. The file is the only state; every call
// reads it afresh.

#include <filesystem>

#include <string>

namespace ky::desktop {

// The entry's name, and its file name without ".desktop".
inline constexpr const char* RUN_NAME = "Kestrelyn";

// $XDG_CONFIG_HOME/autostart/Kestrelyn.desktop.
std::filesystem::path autostart_file();

// The start-at-login command of the running program, as the entry's Exec line holds it: the
// program's full path in double quotes (escaped as desktop entries require) and " --background".
// Throws ky::Error when the program's path cannot be found or written into an entry.
std::string launch_command();

// True when the entry file exists, whatever it holds (also an entry of another copy of the
// program); false when it is missing or cannot be looked at. Never throws; logs nothing.
bool launch_at_login();

// Writes the entry with launch_command() (replacing any entry there) or removes it (a missing
// entry counts as removed), then returns launch_at_login() read afresh. Throws OsError (or
// ky::Error for an unusable program path) when the change fails; logs nothing. Any thread.
bool set_launch_at_login(bool enabled);

}  // namespace ky::desktop
