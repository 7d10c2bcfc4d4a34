#pragma once
// A new folder under $TMPDIR (or /tmp) that only this user can enter, for files that must not be
// seen by others while they exist (a photo being previewed, a downloaded installer).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ky {

// Makes "<TMPDIR>/<prefix>XXXXXX" with mode 0700 and returns it; throws OsError with
// `failure` and the system's reason when it cannot.
inline std::filesystem::path make_private_folder(std::string_view prefix, const std::string& failure) {
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
    if (!::mkdtemp(pattern.data())) throw OsError::from_errno(failure);
    return pattern;
}

}  // namespace ky
