#pragma once
// The self-check of the packaged runtime that --smoke-test runs: each check returns normally or
// throws an ordinary error naming what failed. main logs a failure and returns 1, with no dialog.

#include <optional>
#include <string>

#include "app/module_entries.h"

namespace ky::entry {

// Checks the components both interfaces load at run time; returns the HEIF codec's version text.
std::optional<std::string> _check_runtime();
// Checks on the hidden classic window.
void _check_thumbnail_runtime(module_entries::AppWindowHandle& app);
void _check_library_runtime(module_entries::AppWindowHandle& app);
void _check_lightbox_runtime();

}  // namespace ky::entry
