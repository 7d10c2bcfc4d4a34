#pragma once
// The entry function of the whole application. The launcher program calls it with the arguments
// that follow the program name and ends the process with its result.

#include <memory>
#include <string>
#include <vector>

#include "app/module_entries.h"

namespace ky {

namespace entry {
// Opens the gui module and builds the classic window with it, not yet shown, as --classic does.
// Throws when the module cannot be loaded or gives no window.
std::unique_ptr<module_entries::AppWindowHandle> _create_app();
}  // namespace entry

// Runs the application on the calling (main) thread and returns the exit status: 0 after a normal
// end (the new interface's own result when it ran), 1 after a start-up failure it logged and
// reported. A device worker process is handed over first and never returns: it ends through
// ky::ExitRequest with the worker's status, as do -h/--help (0) and a bad command line (2); the
// caller turns an ExitRequest into the process's exit status. A failure before the log and its
// hooks are in place (migration, log set-up) leaves as an exception.
int main(const std::vector<std::string>& argv = {});

}  // namespace ky
