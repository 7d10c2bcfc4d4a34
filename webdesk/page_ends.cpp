// What WebDesk does when its window's page ends: the web process that held it crashed, or the
// system ended it for its memory. The window keeps its last picture and nothing of the page
// answers, so the page is loaded again; the new page starts from the snapshot and takes the
// events that waited meanwhile. A page that keeps ending is left alone and the person is told.
#include "core/log.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

constexpr const char* STOPPED_TITLE = "Kestrelyn's window stopped working";
constexpr const char* STOPPED_TEXT =
    "The page in Kestrelyn's window stopped three times within a minute, so Kestrelyn no longer "
    "reloads it. A copy that is running goes on to its safe end and keeps every saved file.\n\n"
    "To get the window back, start Kestrelyn again. If it keeps stopping, quit Kestrelyn and start "
    "it again.";

}  // namespace

void WebDesk::on_page_ended(const std::string& reason) {
    const double now = neighbours.clock->monotonic();
    const double within = static_cast<double>(PAGE_ENDS_WITHIN.count());
    std::size_t ends;
    {
        std::lock_guard lock(_lock);
        while (!_page_ends.empty() && now - _page_ends.front() >= within) _page_ends.pop_front();
        _page_ends.push_back(now);
        ends = _page_ends.size();
    }
    const std::shared_ptr<WindowHost> host = window.load();
    if (_closing || !host) {
        log()->warn("The window's page ended ({}) as the window closes.", reason);
        return;
    }
    if (ends < static_cast<std::size_t>(PAGE_ENDS_LIMIT)) {
        log()->warn("The window's page ended ({}); loading it again.", reason);
        host->reload_page();
        return;
    }
    log()->warn(
        "The window's page ended ({}), {} times within {} s; it is loaded again only when the window is "
        "opened again.",
        reason, ends, PAGE_ENDS_WITHIN.count());
    // A hidden window has nobody to tell: opening it loads the page again.
    if (visible) host->tell(STOPPED_TITLE, STOPPED_TEXT);
}

}  // namespace ky::webdesk
