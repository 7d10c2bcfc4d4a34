/*
 * Finds the folder that holds the program's own files by following the link to the running
 * executable and testing what lies beside it. resource_folder applies the rule in _resource_root
 * once and keeps the answer.
 */
#include "core/resource_folder.h"

#include <system_error>

#include "core/error.h"

namespace fs = std::filesystem;

namespace ky {
namespace {

// Where this program was built and from which sources.
#ifdef KY_BUILD_DIR
constexpr const char* BUILD_ROOT = KY_BUILD_DIR;
#else
constexpr const char* BUILD_ROOT = "";
#endif
#ifdef KY_SOURCE_DIR
constexpr const char* SOURCE_ROOT = KY_SOURCE_DIR;
#else
constexpr const char* SOURCE_ROOT = "";
#endif

}  // namespace

fs::path program_folder() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) throw Error("The program's own file could not be found: " + error.message());
    return program.parent_path();
}

fs::path build_tree() { return BUILD_ROOT; }

bool lies_inside(const fs::path& folder, const fs::path& root) {
    // Compares whole path components, not characters: against root /b/out, /b/out/bin gives "bin"
    // and is inside, the root itself gives ".", and /b/outer gives "../outer" and is outside.
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

fs::path _resource_root(const fs::path& program_folder, const fs::path& build_root, const fs::path& source_root) {
    std::error_code error;
    // With the error code passed in, a folder that is missing or cannot be examined counts as
    // absent instead of throwing.
    if (fs::is_directory(program_folder / "webui", error) || fs::is_directory(program_folder / "ui_assets", error))
        return program_folder;
    if (!build_root.empty() && !source_root.empty() && lies_inside(program_folder, build_root)) return source_root;
    return program_folder;
}

const fs::path& resource_folder() {
    static const fs::path folder = _resource_root(program_folder(), build_tree(), SOURCE_ROOT);
    return folder;
}

}  // namespace ky
