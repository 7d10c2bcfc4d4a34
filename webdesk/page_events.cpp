// The page event queue of WebDesk and its pump, the one thread that hands the page its events.
#include <ctime>
#include <utility>

#include "core/control_characters.h"
#include "core/log.h"
#include "core/thread.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

// The pump waits this long for a post, then sleeps a little after each cycle, so the page gets
// at most about 12 batches a second however many events are posted.
constexpr double WAKE_WAIT = 0.25;
constexpr double CYCLE_PAUSE = 0.08;

}  // namespace

void WebDesk::emit(const std::string& kind, const Value& payload, EmitMode mode) {
    // A countdown counts from its post; the clock is read before the lock, as it may take its own.
    const double now = kind == "auto" ? neighbours.clock->monotonic() : 0;
    {
        std::lock_guard lock(_event_lock);
        if (PageMemory::remembers(kind)) _memory.fold(kind, payload, now);
        switch (mode) {
            case EmitMode::latest:
                _latest[kind] = payload;
                break;
            case EmitMode::append: {
                Value& entries = _latest[kind];
                if (!entries.is_array()) entries = Value::array();
                for (const Value& entry : payload) entries.push_back(entry);
                break;
            }
            case EmitMode::event:
                _events.push_back(Value::array({kind, payload}));
                break;
        }
    }
    _wake.set();
}

Value WebDesk::_take_batch() {
    Value joined = Value::array();
    for (auto& [batch, number] : _take_numbered_batches())
        for (Value& pair : batch) joined.push_back(std::move(pair));
    return joined;
}

Value WebDesk::_take_queue() {
    Value batch = Value::array();
    for (Value& pair : _events) batch.push_back(std::move(pair));
    for (auto entry = _latest.begin(); entry != _latest.end(); ++entry)
        batch.push_back(Value::array({entry.key(), std::move(entry.value())}));
    _events.clear();
    _latest = Value::object();
    return batch;
}

std::vector<NumberedBatch> WebDesk::_take_numbered_batches() {
    std::lock_guard lock(_event_lock);
    std::vector<NumberedBatch> batches(std::make_move_iterator(_ready.begin()),
                                       std::make_move_iterator(_ready.end()));
    _ready.clear();
    Value queued = _take_queue();
    if (!queued.empty()) batches.push_back({std::move(queued), ++_batches_taken});
    return batches;
}

void WebDesk::_keep_for_next_page(std::vector<NumberedBatch> batches) {
    std::lock_guard lock(_event_lock);
    // Taken whole, these held every earlier batch; what is ready already came after them.
    _ready.insert(_ready.begin(), std::make_move_iterator(batches.begin()),
                  std::make_move_iterator(batches.end()));
}

std::uint64_t WebDesk::_cut_for_new_page() {
    // What is queued now was posted before the snapshot: it goes out as a batch of its own, so that
    // no batch holds posts from both sides of it.
    Value queued = _take_queue();
    if (!queued.empty()) _ready.push_back({std::move(queued), ++_batches_taken});
    _snapshot_mark = _batches_taken;
    return _batches_taken;
}

void WebDesk::_pump() {
    const auto& clock = *neighbours.clock;
    while (!_closing) {
        clock.wait(_wake, WAKE_WAIT);
        _wake.clear();
        const std::shared_ptr<WindowHost> host = window.load();
        // While the page is gone, the events wait in the queue (the newest-wins kinds merged as
        // ever) for the page that replaces it; that page starts from the snapshot and then takes
        // them, leaving out what the snapshot holds.
        if (host && host->page_gone()) {
            clock.sleep(CYCLE_PAUSE);
            continue;
        }
        std::vector<NumberedBatch> batches = _take_numbered_batches();
        bool numbered = false;
        {
            std::lock_guard lock(_event_lock);
            numbered = _snapshot_mark.has_value();
        }
        for (std::size_t sent = 0; host && sent < batches.size(); ++sent) {
            auto& [batch, number] = batches[sent];
            try {
                // Its number last, once a page started from a snapshot: the page tells by it the
                // batches sent before its snapshot, which may reach it after the snapshot.
                Value numbered_batch = batch;
                if (numbered) numbered_batch.push_back(Value::array({"batch", number}));
                // ASCII only; bytes of a phone or file name that are not UTF-8 reach the page as
                // U+FFFD instead of failing the whole batch.
                const std::string text = numbered_batch.dump(-1, ' ', true, Value::error_handler_t::replace);
                host->run_script("window.KY && KY.receive(" + text + ")");
            } catch (const platform::PageGone&) {
                // The page went as the batch was on its way: it and those after it wait for the
                // next page.
                _keep_for_next_page(std::vector<NumberedBatch>(
                    std::make_move_iterator(batches.begin() + sent), std::make_move_iterator(batches.end())));
                break;
            } catch (const std::exception&) {
                if (!_closing)
                    log_exception(*log(), spdlog::level::err, "Could not update the window",
                                  std::current_exception());
            }
        }
        clock.sleep(CYCLE_PAUSE);
    }
}

void WebDesk::start_pump() {
    start_thread("ui-events", [self = shared_from_this()] { self->_pump(); });
}

void WebDesk::_log(const std::string& message, bool warning) {
    const std::string text = escape_control_characters(message);
    if (warning)
        log()->warn("{}", text);
    else
        log()->info("{}", text);
    const std::tm local = neighbours.local_time();
    char clock_text[16];
    std::strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local);
    emit("log", Value::array({std::string(clock_text) + "  " + text}), EmitMode::append);
}

void WebDesk::_thumb_ready(std::int64_t item_id, int size, bool ok, std::uint64_t library) {
    // A result finished as a new library came may still be reported after it: its generation
    // lets the page tell it from an item of the new library with the same id.
    emit("thumbs", Value::array({Value::array({item_id, size == LARGE, ok, library})}), EmitMode::append);
}

}  // namespace ky::webdesk
