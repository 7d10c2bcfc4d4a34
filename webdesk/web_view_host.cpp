/*
 * Passes WebDesk's window operations on to the platform's web view window, adding only the folder
 * dialog's caption and the title by which title bars are found.
 */
#include "webdesk/web_view_host.h"

#include "platform/title_bar_theme.h"

namespace ky::webdesk {

void WebViewHost::run_script(const std::string& script) {
    window_->evaluate(script);
}

bool WebViewHost::page_gone() {
    return window_->page_gone();
}

void WebViewHost::reload_page() {
    window_->reload();
}

void WebViewHost::tell(const std::string& title, const std::string& message) {
    window_->tell(title, message);
}

std::vector<std::string> WebViewHost::folder_dialog(const std::string& initial) {
    return window_->choose_folder("Choose a folder", initial);
}

void WebViewHost::style_title_bar(bool dark) {
    // Unlike the other calls, this one bypasses the window's own methods, so it is carried to the
    // loop's thread here.
    window_->loop()->invoke([dark] { platform::prefer_dark_title_bars(WINDOW_TITLE, dark); });
}

void WebViewHost::show() {
    window_->show();
}
void WebViewHost::restore() {
    window_->present();
}
void WebViewHost::hide() {
    window_->hide();
}
// The window may stay: on_closing answers false while a transfer stops, and the safe-close thread
// calls this again afterwards.
void WebViewHost::destroy() {
    window_->close();
}

bool WebViewHost::confirm(const std::string& title, const std::string& message,
                          std::function<bool()> still_asked) {
    return window_->confirm(title, message, std::move(still_asked));
}

std::shared_ptr<platform::UiThread> WebViewHost::ui_thread() {
    return window_->loop();
}

}  // namespace ky::webdesk
