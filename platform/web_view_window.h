#pragma once
// A top-level GTK window that holds one WebKit web view, held to one local web origin: the view
// loads only addresses under that origin, opens no other window, reaches no file URL, runs in a
// private (ephemeral) data store and uses no proxy. The page calls the program through one script
// message handler whose answer settles the page's promise.
//
// Threads: create() on the GTK thread (after init_gtk); every other method from any thread, which
// the window carries to the GTK thread itself and waits for. The events run on the GTK thread.
// Once the window is gone, the operations do nothing; once the loop has ended, they fail with the
// loop's error.
//
// The page lives in a web process of WebKit's. When that process ends, the page is gone (the
// window keeps its last picture) until reload() has loaded a new one: scripts fail with PageGone
// meanwhile, and `page_ended` tells whoever handles the events.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk_main_loop.h"
#include "platform/page_gone.h"
#include "platform/page_reply.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ky::platform {

// Names the program (the window class that desktops group windows by) and initialises GTK. Throws
// ky::Error when there is no display to open. Call once, on the thread that will run gtk_main.
void init_gtk(const std::string& program_name);

struct WebViewOptions {
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool hidden = false;           // opened without being shown (the page still loads)
    std::string background;        // "#rrggbb", shown until the page paints
    std::filesystem::path icon;    // a PNG; empty: none
    std::string origin;            // "http://127.0.0.1:<port>/": every address must begin with it
    std::string address;           // the first page, under `origin`
    bool debug = false;            // context menus and developer tools
    std::string message_handler;   // the page posts to window.webkit.messageHandlers[<name>]
    std::string user_style_sheet;  // CSS added to every page at the user's level
    // The page methods that only read what a page draws. They and their answers pass the window's
    // open dialogs, so a page loaded behind a dialog (its web process ended) draws the true state
    // at once; every other call still waits for the dialog to close.
    std::vector<std::string> reads;
};

struct WebViewEvents {
    // The window was mapped on the screen.
    std::function<void()> shown;
    // A page load finished.
    std::function<void()> loaded;
    // The user or close() asks to close: true lets the window close, false keeps it.
    std::function<bool()> closing;
    // A message of the page (its JSON text) and its reply; the reply may be answered later, on
    // any thread.
    std::function<void(const std::string& message, PageReply reply)> message;
    // A navigation, a new window or a page call refused by the lock-down; `what` says which.
    std::function<void(const std::string& what)> refused;
    // The window was destroyed.
    std::function<void()> destroyed;
    // The page's web process ended: `reason` is WebKit's, by its name ("WEBKIT_WEB_PROCESS_CRASHED",
    // "WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT" or "WEBKIT_WEB_PROCESS_TERMINATED_BY_API"). The
    // page is gone until reload().
    std::function<void(const std::string& reason)> page_ended;
};

class WebViewWindow {
  public:
    // Builds the window and its view, neither shown nor loading yet, so that whoever handles the
    // events can learn of the window first. GTK thread only; throws ky::Error when the view
    // cannot be made.
    static std::shared_ptr<WebViewWindow> create(std::shared_ptr<GtkMainLoop> loop, WebViewOptions options,
                                                 WebViewEvents events);
    // Shows the window unless it is to stay hidden, and starts loading `options.address`. Once,
    // GTK thread only.
    void open();
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Shows the window (mapping it); a hidden one comes back where it was.
    void show();
    // Deiconifies the window and raises it to the front.
    void present();
    void hide();
    // The closing path of a user's close: runs the closing event and destroys the window when it
    // answers true. Answers whether the window is gone.
    bool close();
    // Destroys the window without asking.
    void destroy();
    // Runs a script in the page and waits for it; returns the JSON text of its value ("null" for
    // none). Throws PageGone when the page is gone, before the script or while it ran, and
    // ky::Error with WebKit's reason when the script fails otherwise or the window is gone.
    std::string evaluate(const std::string& script);
    // Whether the page is gone: its web process ended and no new page has finished loading since.
    // Any thread; never waits.
    bool page_gone() const;
    // Loads the page (`options.address`) again, in a new web process, unless a load is under way.
    // Returns at once; the loaded event tells when the new page is there.
    void reload();
    // A plain message over the window with a Close button. It does not wait for the person and
    // holds nothing up: it goes when they close it, or with the window, or when the dialogs end.
    // While one is open, a new one only brings it to the front. Nothing opens once the window
    // is gone or the dialogs have ended.
    void tell(const std::string& title, const std::string& message);
    // The window's dialogs. While one is open, the page's calls and the answers to them wait, and
    // are handled once it has closed (all but the reads of `options.reads`).
    // A modal yes/no question over the window; true for yes. `still_asked` runs on the GTK thread
    // as it opens and now and then while it is open: once false, the question goes, answered no.
    bool confirm(const std::string& title, const std::string& message, std::function<bool()> still_asked);
    // The folder chooser over the window, opened at `initial`: the chosen folders, none when
    // cancelled.
    std::vector<std::string> choose_folder(const std::string& title, const std::string& initial);

    // The view's current address ("" when none).
    std::string uri();
    // Whether the window still exists and whether it is mapped now.
    bool exists();
    bool mapped();
    // How many page calls and answers wait for a dialog to close.
    std::size_t calls_held();
    // Cancels the window's open dialogs, and opens none from now on: the program is ending, and
    // the loop of a dialog left open would hold it until someone answered. Destroying the window
    // does the same.
    void end_dialogs();

    // The GTK loop the window lives on.
    const std::shared_ptr<GtkMainLoop>& loop() const { return loop_; }
    // The toolkit objects, for the GTK thread only (null once destroyed).
    GtkWidget* gtk_window() const;
    WebKitWebView* web_view() const;

    struct State;

  private:
    WebViewWindow(std::shared_ptr<GtkMainLoop> loop, std::shared_ptr<State> state);
    std::shared_ptr<GtkMainLoop> loop_;
    std::shared_ptr<State> state_;
};

}  // namespace ky::platform
