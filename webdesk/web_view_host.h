#pragma once
// The new interface's window as WebDesk drives it (the WindowHost of neighbours.h), over the
// platform's web view window. Every operation may be called from any thread: the window carries
// it to the GTK thread and waits for it.

#include <memory>
#include <string>
#include <vector>

#include "platform/web_view_window.h"
#include "webdesk/neighbours.h"

namespace ky::webdesk {

// The window's title; the title bar's colours find the window by it.
inline constexpr const char* WINDOW_TITLE = "Kestrelyn";

class WebViewHost : public WindowHost {
  public:
    explicit WebViewHost(std::shared_ptr<platform::WebViewWindow> window) : window_(std::move(window)) {}

    // Runs the script in the page and waits for it; throws ky::Error when it fails, PageGone when
    // the page is gone.
    void run_script(const std::string& script) override;
    bool page_gone() override;
    void reload_page() override;
    void tell(const std::string& title, const std::string& message) override;
    std::vector<std::string> folder_dialog(const std::string& initial) override;
    // GTK's dark-theme preference for every visible window of this process titled "Kestrelyn".
    void style_title_bar(bool dark) override;
    void show() override;
    void restore() override;
    void hide() override;
    // The closing path: the closing handler first, then the window goes when it answers true.
    void destroy() override;
    bool confirm(const std::string& title, const std::string& message,
                 std::function<bool()> still_asked) override;
    std::shared_ptr<platform::UiThread> ui_thread() override;

    const std::shared_ptr<platform::WebViewWindow>& window() const { return window_; }

  private:
    std::shared_ptr<platform::WebViewWindow> window_;
};

}  // namespace ky::webdesk
