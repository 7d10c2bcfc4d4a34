#pragma once
// Opening one of the program's loadable modules (webdesk, gui) or a system library, and finding
// its entry points.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ky::entry {

// A module file or library that is missing, cannot be loaded or lacks its entry point.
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

    // Opens the system library `soname` (as the dynamic linker finds it) the same way, staying
    // loaded for good too; `what` names it in errors ("The <what> could not be loaded: ...",
    // "The <what> lacks <symbol>: ..."). Throws ModuleError.
    static LoadedModule open_library(const char* soname, std::string_view what);

    // A reference to the library `soname` only when the process has already loaded it; none
    // otherwise. Errors name it as open_library does.
    static std::optional<LoadedModule> find_loaded_library(const char* soname, std::string_view what);

    // The address of the exported function `symbol`, as the function type F. Throws ModuleError.
    template <class F>
    F entry(const char* symbol) const {
        return reinterpret_cast<F>(symbol_address(symbol));
    }

    // The same, or null when the module does not export `symbol`.
    template <class F>
    F entry_if_any(const char* symbol) const noexcept {
        return reinterpret_cast<F>(find_symbol(symbol));
    }

private:
    // Gives back this object's reference; a failure is logged.
    struct Close {
        void operator()(void* handle) const noexcept;
    };

    LoadedModule(void* handle, std::string missing_symbol);
    void* symbol_address(const char* symbol) const;
    void* find_symbol(const char* symbol) const noexcept;

    std::unique_ptr<void, Close> handle_;
    // The start of the error for a missing symbol, which the symbol's name completes.
    std::string missing_symbol_;
};

// Where "<name>.so" is looked for, in order: the folder of the running program; then, when that
// folder lies inside the build tree `build_root` (empty: none), `build_root`/`build_folder`.
std::vector<std::filesystem::path> module_candidates(std::string_view name, std::string_view build_folder,
                                                     const std::filesystem::path& program_folder,
                                                     const std::filesystem::path& build_root);

}  // namespace ky::entry
