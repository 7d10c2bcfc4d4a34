#pragma once
// Opening one of the program's loadable modules (webdesk, gui) and finding its entry point.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ky::entry {

// A module file that is missing, cannot be loaded or lacks its entry point.
class ModuleError : public Error {
public:
    using Error::Error;
};

class LoadedModule {
public:
    // Opens the module file "<name>.so" from the first of `module_candidates` that exists, with
    // every symbol bound at once, so a module that needs a missing library fails here. The
    // module's code stays loaded for the rest of the process even after this object is gone.
    // Main thread. Throws ModuleError.
    static LoadedModule open(std::string_view name, std::string_view build_folder);

    // The address of the exported function `symbol`, as the function type F. Throws ModuleError.
    template <class F>
    F entry(const char* symbol) const {
        return reinterpret_cast<F>(symbol_address(symbol));
    }

private:
    struct Close {
        void operator()(void* handle) const noexcept;
    };

    LoadedModule(void* handle, std::string name);
    void* symbol_address(const char* symbol) const;

    std::unique_ptr<void, Close> handle_;
    std::string name_;
};

// Where "<name>.so" is looked for, in order: the folder of the running program; then, when that
// folder lies inside the build tree `build_root` (empty: none), `build_root`/`build_folder`.
std::vector<std::filesystem::path> module_candidates(std::string_view name, std::string_view build_folder,
                                                     const std::filesystem::path& program_folder,
                                                     const std::filesystem::path& build_root);

}  // namespace ky::entry
