#pragma once
// Opening a document or address with the user's default application, through GIO's
// default-application launch: no shell and no command line built from text.

#include <filesystem>
#include <string>

namespace ky::platform {

// Opens `uri` (file://, https://, ...) in its default application; true when the launch
// succeeded. Safe from any thread; returns once the application was started.
bool open_uri(const std::string& uri);

// The same launch for callers that report why it failed: throws ky::Error "Could not open <uri>:
// <GIO's text>" when no application takes the address or it cannot be started.
void launch_uri(const std::string& uri);

// The file:// address of a path (made absolute first), escaped as GIO escapes it.
std::string file_uri(const std::filesystem::path& path);

}  // namespace ky::platform
