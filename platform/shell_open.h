#pragma once
// Opening a document or address with the user's default application, through GIO's
// default-application launch: no shell and no command line built from text.

#include <string>

namespace ky::platform {

// Opens `uri` (file://, https://, ...) in its default application; true when the launch
// succeeded. Safe from any thread; returns once the application was started.
bool open_uri(const std::string& uri);

}  // namespace ky::platform
