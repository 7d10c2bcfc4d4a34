#include "app/startup_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/diagnostics.h"
#include "core/standard_streams.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/message_box.h"

namespace ky::entry {
namespace {

// Writes the whole text, retrying after interruptions and partial writes; gives up quietly on
// any other failure, since standard error is already the last resort.
void write_to_stderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

std::string _startup_error_text(const std::string& error_text, const std::optional<std::filesystem::path>& log_path) {
    std::string text = "Kestrelyn could not start.\n\n" + error_text;
    if (log_path) text += "\n\nDiagnostic log:\n" + log_path->string();
    else text += "\n\nA diagnostic log could not be written.";
    return text;
}

std::string _error_text(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

void _show_startup_error(const std::exception_ptr& error) {
    std::string text;
    try {
        text = _startup_error_text(_error_text(error), diagnostics::get_log_path());
    } catch (const std::exception&) {
        return;  // not even the text could be made (out of memory); nothing more can be shown
    }
    try {
        tk::Interpreter interp = tk::Interpreter::create_with_tk();
        // Only the box is shown; the root window that Tk made stays hidden.
        interp.call({"wm", "withdraw", "."});
        tk::show_error_box(interp, STARTUP_ERROR_TITLE, text);
        return;
    } catch (const std::exception&) {
        // No Tk or no display: the text goes to standard error below.
    }
    if (has_standard_error()) write_to_stderr(text + "\n");
}

}  // namespace ky::entry
