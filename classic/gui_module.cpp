// The loadable module gui: main opens it when it first needs the classic window.

#include "app/module_entries.h"
#include "classic/app_window.h"
#include "core/log.h"

namespace {

// The module's logger exists from the moment the module is loaded.
const auto gui_logger = ky::logger("gui");

}  // namespace

ky::module_entries::AppWindowHandle* ky_gui_create_app() {
    return new ky::classic::AppWindow(ky::classic::production_services());
}
