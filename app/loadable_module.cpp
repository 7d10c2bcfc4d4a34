#include "app/loadable_module.h"

#include <dlfcn.h>

#include "core/log.h"
#include "core/resource_folder.h"

namespace fs = std::filesystem;

namespace ky::entry {
namespace {

// The running program's folder, its failure as this module's own error.
fs::path own_folder() {
    try {
        return program_folder();
    } catch (const Error& error) {
        throw ModuleError(error.what());
    }
}

std::string last_dl_error() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

// dlopen with every symbol bound at once, so a library that needs a missing one fails here.
// Throws ModuleError "The <what> could not be loaded: ..." unless `flags` holds RTLD_NOLOAD, which
// asks only for a library already there and answers null when it is not.
void* open_handle(const char* file, int flags, std::string_view what) {
    ::dlerror();
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL | flags);
    if (!handle && !(flags & RTLD_NOLOAD))
        throw ModuleError("The " + std::string(what) + " could not be loaded: " + last_dl_error());
    return handle;
}

}  // namespace

std::vector<fs::path> module_candidates(std::string_view name, std::string_view build_folder,
                                        const fs::path& program_folder, const fs::path& build_root) {
    const std::string file = std::string(name) + ".so";
    std::vector<fs::path> candidates{program_folder / file};
    if (!build_root.empty() && lies_inside(program_folder, build_root))
        candidates.push_back(build_root / build_folder / file);
    return candidates;
}

void LoadedModule::Close::operator()(void* handle) const noexcept {
    // RTLD_NODELETE (or the library's other users) keeps the code mapped; this only gives back
    // our reference.
    if (handle && ::dlclose(handle) != 0) logger("main")->warn("Could not release a module: {}", last_dl_error());
}

LoadedModule::LoadedModule(void* handle, std::string missing_symbol)
    : handle_(handle), missing_symbol_(std::move(missing_symbol)) {}

LoadedModule LoadedModule::open(std::string_view name, std::string_view build_folder) {
    const std::vector<fs::path> candidates = module_candidates(name, build_folder, own_folder(), build_tree());
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) continue;
        std::string missing_symbol = "The module " + std::string(name) + " has no entry point ";
        return LoadedModule(open_handle(candidate.c_str(), RTLD_NODELETE, "module " + std::string(name)),
                            std::move(missing_symbol));
    }
    std::string looked;
    for (const fs::path& candidate : candidates) looked += (looked.empty() ? "" : ", ") + candidate.string();
    throw ModuleError("The module " + std::string(name) + " is not installed (looked for " + looked + ").");
}

LoadedModule LoadedModule::open_library(const char* soname, std::string_view what) {
    std::string missing_symbol = "The " + std::string(what) + " lacks ";
    return LoadedModule(open_handle(soname, RTLD_NODELETE, what), std::move(missing_symbol));
}

std::optional<LoadedModule> LoadedModule::find_loaded_library(const char* soname, std::string_view what) {
    std::string missing_symbol = "The " + std::string(what) + " lacks ";
    void* handle = open_handle(soname, RTLD_NOLOAD, what);
    if (!handle) return std::nullopt;
    return LoadedModule(handle, std::move(missing_symbol));
}

void* LoadedModule::symbol_address(const char* symbol) const {
    ::dlerror();
    void* address = ::dlsym(handle_.get(), symbol);
    if (!address) throw ModuleError(missing_symbol_ + symbol + ": " + last_dl_error());
    return address;
}

void* LoadedModule::find_symbol(const char* symbol) const noexcept { return ::dlsym(handle_.get(), symbol); }

}  // namespace ky::entry
