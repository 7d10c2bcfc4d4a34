#pragma once
// Opening a document or address with the user's default application, through GIO's
// default-application launch: no shell and no command line built from text.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace ky::platform {

// The desktop would not open an address: no application takes it, or it could not be started.
// what() is "Could not open <uri>: <GIO's text>"; gio_message() is GIO's text alone, the reason a
// person is shown.
class LaunchRefused : public Error {
public:
    LaunchRefused(const std::string& uri, std::string gio_message);
    const std::string& gio_message() const noexcept { return gio_message_; }

private:
    std::string gio_message_;
};

// Opens `uri` (file://, https://, ...) in its default application; true when the launch
// succeeded. Safe from any thread; returns once the application was started.
bool open_uri(const std::string& uri);

// The same launch for callers that report why it failed: throws LaunchRefused when no application
// takes the address or it cannot be started.
void launch_uri(const std::string& uri);

// The file:// address of a path (made absolute first), escaped as GIO escapes it.
std::string file_uri(const std::filesystem::path& path);

}  // namespace ky::platform
