#include "app/resource_folder.h"

#include <system_error>

#include "core/error.h"

namespace fs = std::filesystem;

namespace ky::resource_folder {
namespace {

// Where this program was built and from which sources; a program that runs from inside the
// build tree finds its page and artwork in the sources.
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

bool lies_inside(const fs::path& folder, const fs::path& root) {
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

fs::path program_folder() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) throw Error("The program's own file could not be found: " + error.message());
    return program.parent_path();
}

}  // namespace

fs::path _resource_root(const fs::path& program_folder, const fs::path& build_root,
                        const fs::path& source_root) {
    std::error_code error;
    if (fs::is_directory(program_folder / "webui", error)) return program_folder;
    if (!build_root.empty() && !source_root.empty() && lies_inside(program_folder, build_root))
        return source_root;
    return program_folder;
}

std::string _file_url(const fs::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.string()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            url.push_back(c);
        } else {
            url.push_back('%');
            url.push_back(HEX[byte >> 4]);
            url.push_back(HEX[byte & 15]);
        }
    }
    return url;
}

const fs::path& ROOT() {
    static const fs::path root = _resource_root(program_folder(), BUILD_ROOT, SOURCE_ROOT);
    return root;
}

const std::string& HELP_URL() {
    static const std::string url = _file_url(ROOT() / "ui_assets" / "help.html");
    return url;
}

}  // namespace ky::resource_folder
