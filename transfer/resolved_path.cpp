/*
 * Brings a path to one comparable form in steps: absolute, links resolved, then normalised. A root
 * such as "/" also has no filename but is kept whole.
 */
#include "transfer/resolved_path.h"

#include <system_error>

#include "core/error.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

[[noreturn]] void throw_os_error(const std::error_code& ec) {
    throw OsError(ec.value(), ec.message());
}

}  // namespace

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    // Done first, since weakly_canonical can leave a relative path relative when no part of it
    // exists.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) throw_os_error(ec);
    fs::path result = fs::weakly_canonical(absolute, ec);
    if (ec) throw_os_error(ec);
    result = result.lexically_normal();
    // lexically_normal keeps a trailing separator ("/a/b/"); the canonical form has none.
    if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
    return result;
}

}  // namespace ky::copy_records
