#include "core/resource_folder.h"

#include <system_error>

namespace ky {

std::filesystem::path _choose_resource_folder(const std::filesystem::path& program_folder,
                                              const std::filesystem::path& source_tree) {
    std::error_code error;
    if (!program_folder.empty() && std::filesystem::is_directory(program_folder / "ui_assets", error))
        return program_folder;
    return source_tree;
}

const std::filesystem::path& resource_folder() {
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        return _choose_resource_folder(error ? std::filesystem::path() : program.parent_path(), KY_SOURCE_DIR);
    }();
    return folder;
}

}  // namespace ky
