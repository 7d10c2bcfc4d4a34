#pragma once
// HeadlessWindow: the window host of the new interface without a display, for kyweb's test
// bridge. Each event script the pump runs becomes its batch, queued for "/events"; the folder
// dialog and the yes/no question answer from presets the test sets; the window's own operations,
// the tray's notices and the addresses the program opens are recorded for the test to read.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webdesk/neighbours.h"

namespace ky::webdesk::testing {

class HeadlessWindow : public WindowHost {
  public:
    using Value = nlohmann::ordered_json;

    // Takes the batch out of "window.KY && KY.receive(<batch>)"; any other script throws, as a
    // page that cannot run it would.
    void run_script(const std::string& script) override;
    // The preset folders (none, as a cancelled dialog, until the test sets some).
    std::vector<std::string> folder_dialog(const std::string& initial) override;
    // The page of a headless window never ends; a reload is recorded, a message too.
    bool page_gone() override { return false; }
    void reload_page() override;
    void tell(const std::string& title, const std::string& message) override;
    void style_title_bar(bool dark) override;
    void show() override;
    void restore() override;
    void hide() override;
    // Runs the closing handler first, as a real window does, and is destroyed when it answers true.
    void destroy() override;
    // The preset answer (no, until the test sets one); no question, and no, once `still_asked` is
    // false.
    bool confirm(const std::string& title, const std::string& message,
                 std::function<bool()> still_asked) override;
    // Work for the window's thread runs on the caller's: there is no toolkit here.
    std::shared_ptr<platform::UiThread> ui_thread() override;

    // The application's closing handler; without one the window always closes.
    void set_closing(std::function<bool()> closing);
    // Presets for later dialogs: {"folder": [path, ...] or null, "confirm": true or false}; a key
    // left out keeps its preset. Throws ky::Error for anything else.
    void set_answers(const Value& answers);
    // Records one line of what happened around the window (a tray notice, an opened address).
    void note(const std::string& line);
    // The batches run since the last take, in order, as the text of one JSON array of batches,
    // each exactly as the pump wrote it. Waits up to `wait` for a first one; "[]" when none came
    // or once closed.
    std::string take_batches(std::chrono::milliseconds wait);
    // {"ops": [...], "dialogs": [...], "notes": [...], "destroyed": bool}
    Value record() const;
    // Ends every wait of take_batches at once, now and later.
    void close();

  private:
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::deque<std::string> _batches;
    bool _closed = false;
    bool _destroyed = false;
    std::function<bool()> _closing;
    std::vector<std::string> _folder;
    bool _confirm = false;
    Value _ops = Value::array();
    Value _dialogs = Value::array();
    Value _notes = Value::array();
};

// The tray icon of a headless run: its notices are noted on the window.
class HeadlessTray : public TrayIcon {
  public:
    explicit HeadlessTray(std::shared_ptr<HeadlessWindow> window) : _window(std::move(window)) {}
    void start(std::shared_ptr<platform::UiThread>) override { _window->note("tray shown"); }
    void notify(const std::string& title, const std::string& text) override {
        _window->note("notice " + title + ": " + text);
    }
    void stop() override { _window->note("tray removed"); }

  private:
    std::shared_ptr<HeadlessWindow> _window;
};

}  // namespace ky::webdesk::testing
