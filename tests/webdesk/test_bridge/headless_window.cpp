/*
 * Stands in for a real window by writing down what it is asked to do and answering questions from
 * presets. Scripts go in through run_script, which queues the bare batch and wakes take_batches,
 * where a reader collects the queue as one JSON text. One mutex guards the queue, presets, records
 * and flags, so calls may come from several threads. Outside callbacks run without that mutex,
 * since they may call back into the window and it can't be locked twice by one thread.
 */
#include "tests/webdesk/test_bridge/headless_window.h"

#include <string_view>

#include "core/error.h"

namespace ky::webdesk::testing {
namespace {

constexpr std::string_view SCRIPT_HEAD = "window.KY && KY.receive(";
constexpr std::string_view SCRIPT_TAIL = ")";

// The UI thread of a window without a toolkit: the work runs where it is asked for.
class CallerThread : public platform::UiThread {
  public:
    // Both calls return only after the work is done, so a caller holding a lock that the work
    // needs would block itself.
    void invoke(std::function<void()> work) override { work(); }
    void post(std::function<void()> work) override { work(); }
};

}  // namespace

void HeadlessWindow::run_script(const std::string& script) {
    const std::string_view text(script);
    if (!text.starts_with(SCRIPT_HEAD) || !text.ends_with(SCRIPT_TAIL) ||
        text.size() < SCRIPT_HEAD.size() + SCRIPT_TAIL.size())
        throw Error("The headless window runs only event batches.");
    // For "window.KY && KY.receive([1])", 28 characters less the head's 24 and the tail's 1 leave
    // "[1]".
    std::string batch(text.substr(SCRIPT_HEAD.size(), text.size() - SCRIPT_HEAD.size() - SCRIPT_TAIL.size()));
    {
        std::lock_guard guard(_lock);
        _batches.push_back(std::move(batch));
    }
    _changed.notify_all();
}

// The preset is copied, not used up: later dialogs get the same folders until set_answers changes
// them.
std::vector<std::string> HeadlessWindow::folder_dialog(const std::string& initial) {
    std::lock_guard guard(_lock);
    _dialogs.push_back(Value{{"folder", initial}});
    return _folder;
}

void HeadlessWindow::reload_page() {
    std::lock_guard guard(_lock);
    _ops.push_back("reload page");
}

void HeadlessWindow::tell(const std::string& title, const std::string& message) {
    std::lock_guard guard(_lock);
    _dialogs.push_back(Value{{"tell", title}, {"message", message}});
}

void HeadlessWindow::style_title_bar(bool dark) {
    std::lock_guard guard(_lock);
    _ops.push_back(dark ? "style dark" : "style light");
}

void HeadlessWindow::show() {
    std::lock_guard guard(_lock);
    _ops.push_back("show");
}

void HeadlessWindow::restore() {
    std::lock_guard guard(_lock);
    _ops.push_back("restore");
}

void HeadlessWindow::hide() {
    std::lock_guard guard(_lock);
    _ops.push_back("hide");
}

void HeadlessWindow::destroy() {
    std::function<bool()> closing;
    {
        std::lock_guard guard(_lock);
        _ops.push_back("destroy asked");
        // Copied under the lock, so a set_closing from another thread can't replace the handler
        // while it runs.
        closing = _closing;
    }
    // The handler may ask a question or hide the window: it runs without the lock.
    if (closing && !closing()) return;
    // A refused close leaves "destroy asked" without a "destroy" after it; whatever the handler
    // did to the window is recorded between the two.
    std::lock_guard guard(_lock);
    _ops.push_back("destroy");
    _destroyed = true;
}

bool HeadlessWindow::confirm(const std::string& title, const std::string& message,
                             std::function<bool()> still_asked) {
    // As in the real window, a question that no longer applies never opens.
    if (!still_asked()) return false;
    std::lock_guard guard(_lock);
    _dialogs.push_back(Value{{"confirm", title}, {"message", message}});
    return _confirm;
}

std::shared_ptr<platform::UiThread> HeadlessWindow::ui_thread() {
    return std::make_shared<CallerThread>();
}

void HeadlessWindow::set_closing(std::function<bool()> closing) {
    std::lock_guard guard(_lock);
    _closing = std::move(closing);
}

void HeadlessWindow::set_answers(const Value& answers) {
    if (!answers.is_object()) throw Error("The answers must be an object.");
    std::vector<std::string> folder;
    bool has_folder = false;
    for (const auto& [key, value] : answers.items()) {
        if (key == "folder") {
            // Tells a null, which empties the preset, from a missing key, which keeps it.
            has_folder = true;
            if (value.is_null()) continue;
            if (!value.is_array()) throw Error("\"folder\" must be a list of paths or null.");
            for (const Value& path : value) {
                if (!path.is_string()) throw Error("\"folder\" must be a list of paths or null.");
                folder.push_back(path.get<std::string>());
            }
        } else if (key == "confirm") {
            if (!value.is_boolean()) throw Error("\"confirm\" must be true or false.");
        } else {
            throw Error("Unknown answer \"" + key + "\".");
        }
    }
    // Nothing is stored until the whole object has passed, so a bad key or value leaves both
    // presets as they were.
    std::lock_guard guard(_lock);
    if (has_folder) _folder = std::move(folder);
    if (answers.contains("confirm")) _confirm = answers["confirm"].get<bool>();
}

void HeadlessWindow::note(const std::string& line) {
    std::lock_guard guard(_lock);
    _notes.push_back(line);
}

std::string HeadlessWindow::take_batches(std::chrono::milliseconds wait) {
    std::unique_lock guard(_lock);
    // Batches already queued, or a closed window, end the wait at once; a timeout goes on with an
    // empty queue and gives "[]".
    _changed.wait_for(guard, wait, [this] { return _closed || !_batches.empty(); });
    if (_closed) return "[]";
    // Joined as text without parsing: batches "[1]" and "[2]" become "[[1],[2]]".
    std::string text = "[";
    for (std::size_t i = 0; i < _batches.size(); ++i) {
        if (i) text += ",";
        text += _batches[i];
    }
    _batches.clear();
    return text + "]";
}

HeadlessWindow::Value HeadlessWindow::record() const {
    std::lock_guard guard(_lock);
    return Value{{"ops", _ops}, {"dialogs", _dialogs}, {"notes", _notes}, {"destroyed", _destroyed}};
}

void HeadlessWindow::close() {
    {
        std::lock_guard guard(_lock);
        // Set under the lock, so a waiter can't check the flag, miss the wake-up and then sleep
        // out its full wait.
        _closed = true;
    }
    _changed.notify_all();
}

}  // namespace ky::webdesk::testing
