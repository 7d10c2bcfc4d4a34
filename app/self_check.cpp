#include "app/self_check.h"

#include "core/error.h"

namespace ky::entry {
namespace {

// The checks themselves are not part of this build yet. Until they are, each one fails, so that
// --smoke-test ends through main's guard instead of passing without having checked anything.
[[noreturn]] void not_built() { throw Error("The packaged runtime self-check is not available in this build."); }

}  // namespace

std::optional<std::string> _check_runtime() { not_built(); }
void _check_thumbnail_runtime(module_entries::AppWindowHandle&) { not_built(); }
void _check_library_runtime(module_entries::AppWindowHandle&) { not_built(); }
void _check_lightbox_runtime() { not_built(); }

}  // namespace ky::entry
