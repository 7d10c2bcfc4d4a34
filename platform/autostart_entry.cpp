/*
 * Builds the text of a desktop entry and puts it on disk in one step. An Exec argument passes
 * through two layers: quoting for the command line first, then string escaping when the entry is
 * written. A reader undoes them in the opposite order, so callers quote each argument but must not
 * apply the string escaping themselves.
 */
#include "platform/autostart_entry.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/write_all.h"

namespace ky::platform {

std::string desktop_exec_quote(const std::string& argument) {
    // Given an explicit length, the check also rejects an embedded null byte.
    if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
        throw Error("The program path cannot be written into a desktop entry: it is not valid UTF-8");
    std::string quoted = "\"";
    for (const char c : argument) {
        // In UTF-8 these ASCII bytes never occur inside a longer character, so going byte by byte
        // splits none. A $ becomes \$ here and \\$ in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a lone % would start a field code
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string desktop_string_escape(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

void write_autostart_entry(const std::filesystem::path& file, const std::string& name,
                           const std::string& exec) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        throw OsError(ec.value(), "Could not create " + file.parent_path().string() + ": " + ec.message());

    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        desktop_string_escape(name) +
        "\n"
        "Exec=" +
        desktop_string_escape(exec) +
        "\n"
        "Terminal=false\n";

    // Beside the target, so that the rename stays within one file system; mkostemp writes the
    // chosen name back into this string.
    std::string temp = file.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) throw OsError::from_errno("Could not create a file beside " + file.string());
    try {
        write_all(fd.get(), text, file);
        // mkostemp creates the file readable by its owner alone.
        if (::fchmod(fd.get(), 0644) != 0) throw OsError::from_errno("Could not set the mode of " + temp);
        // Flushed before the rename, so that a crash does not leave the final name on unwritten
        // content.
        if (::fsync(fd.get()) != 0) throw OsError::from_errno("Could not write " + file.string());
        fd.reset();
        if (::rename(temp.c_str(), file.c_str()) != 0)
            throw OsError::from_errno("Could not replace " + file.string());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace ky::platform
