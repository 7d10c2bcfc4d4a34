/*
 * Accepts the environment's runtime folder only after checking its form, type, owner and mode; the
 * first check that fails gives none.
 */
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ky::platform {

std::optional<std::filesystem::path> private_runtime_dir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/') return std::nullopt;
    struct stat info {};
    if (::lstat(value, &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
    // Mode 0700 passes; 0750 leaves 0050 under the mask and is refused.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace ky::platform
