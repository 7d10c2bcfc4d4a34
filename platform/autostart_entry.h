#pragma once
// XDG autostart entries: a desktop entry file in $XDG_CONFIG_HOME/autostart that the desktop
// session runs at login.

#include <filesystem>
#include <string>

namespace ky::platform {

// One argument of an Exec line, in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a
// backslash and `%` doubled, so that the desktop passes it on as exactly one argument whatever it
// holds. Throws ky::Error when `argument` is not valid UTF-8 (desktop entries are UTF-8).
std::string desktop_exec_quote(const std::string& argument);

// `value` as a desktop entry string value: `\`, newline, tab and carriage return escaped.
std::string desktop_string_escape(const std::string& value);

// Writes an application entry named `name` whose Exec line is `exec` (already quoted as above)
// to `file`, creating its folder. The file is replaced in one step (a temporary file renamed
// over it), so a reader never sees half an entry. Throws OsError.
void write_autostart_entry(const std::filesystem::path& file, const std::string& name,
                           const std::string& exec);

}  // namespace ky::platform
