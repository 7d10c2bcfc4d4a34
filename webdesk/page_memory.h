#pragma once
// What a page that starts now must be told beyond the program's state, kept from the events as
// they are posted: the running (or last) run as the page builds it from its start and its
// reports, the automatic backup's countdown with the moment it began, why the last scan did not
// finish while the screen says so, and the last activity lines. A page that replaces another one
// (its web process ended, or it was loaded again) takes these from the snapshot and so draws the
// same screen as the page before it, where otherwise it would show the copy from its next report
// only, and a paused copy sends none.
//
// Not thread safe: WebDesk folds every post into it and reads it under its event lock, so what it
// holds is exactly what the events posted up to that moment say.

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ky::webdesk {

class PageMemory {
  public:
    using Value = nlohmann::ordered_json;

    // As many activity lines as the page's list keeps.
    static constexpr std::size_t ACTIVITY_KEPT = 3000;

    // The kinds whose posts change what this holds; only those need `fold`. A page leaves them out
    // of the batches it gets from before its snapshot, which holds their news already: its own
    // list of them (IN_SNAPSHOT in webui/js/store.js) must name exactly these.
    static constexpr std::array<std::string_view, 8> KINDS = {
        "phase", "progress", "current", "item_done", "last_saved", "item_failed", "auto", "log"};
    static bool remembers(const std::string& kind);
    // Takes one post of `kind` (an appended kind's payload is its list of entries); `now` is the
    // monotonic time of the post, which a countdown counts from.
    void fold(const std::string& kind, const Value& payload, double now);

    // The run as a page holds it, {library, count, bytes, ids, auto, dest, progress, current,
    // done, lastSaved, failures}, from its "preparing" on; null before the first run.
    const Value& run() const { return run_; }
    // The countdown under way {count, bytes, delay, name}, `delay` being the whole seconds left
    // at `now` (rounded up, as a page that counted from its start shows them); null when none.
    Value countdown(double now) const;
    // {error, kind} of the scan whose failure the last phase told, while that phase is the one
    // shown; null otherwise.
    const Value& scan_error() const { return scan_error_; }
    // The last ACTIVITY_KEPT activity lines, oldest first.
    Value activity() const;

  private:
    void start_run(const Value& start);

    Value run_ = nullptr;
    Value countdown_ = nullptr;  // the "auto" payload that began it
    double countdown_at_ = 0;
    Value scan_error_ = nullptr;
    std::deque<std::string> activity_;
};

}  // namespace ky::webdesk
