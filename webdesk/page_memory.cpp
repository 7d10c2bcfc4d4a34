/*
 * Builds up, post by post, the state a newly started page needs. Posts enter through `fold`, which
 * sorts them by kind: phases start a run and set or clear the scan error, reports fill in the
 * current run, and the countdown and activity lines are kept apart from it. The readers return
 * what has gathered, and only the countdown is worked out afresh, from the time it is given.
 */
#include "webdesk/page_memory.h"

#include <algorithm>
#include <cmath>

namespace ky::webdesk {

bool PageMemory::remembers(const std::string& kind) {
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

// Replaces the whole record, so nothing of the earlier run remains. `value` needs an object, which
// `fold` has checked; fields missing from the start get these defaults.
void PageMemory::start_run(const Value& start) {
    run_ = Value{
        {"library", start.value("library", Value(nullptr))},
        {"count", start.value("count", Value(0))},
        {"bytes", start.value("bytes", Value(0))},
        {"ids", start.value("ids", Value::array())},
        {"auto", start.value("auto", Value(false))},
        {"dest", start.value("dest", Value(nullptr))},
        {"progress", nullptr},
        {"current", Value::array()},
        {"done", Value::array()},
        {"lastSaved", nullptr},
        {"failures", Value::array()},
    };
    // A run that starts ends any countdown: an automatic one replaces its banner.
    countdown_ = nullptr;
}

void PageMemory::fold(const std::string& kind, const Value& payload, double now) {
    if (kind == "log") {
        if (!payload.is_array()) return;
        // An entry that is not a string is kept as its JSON text, so `activity_` holds text only.
        for (const Value& line : payload)
            activity_.push_back(line.is_string() ? line.get<std::string>() : line.dump());
        while (activity_.size() > ACTIVITY_KEPT) activity_.pop_front();
        return;
    }
    if (kind == "auto") {
        const bool counting = payload.is_object() && payload.value("state", Value()) == "countdown";
        // Any "auto" post other than a countdown clears the one under way.
        countdown_ = counting ? payload : Value(nullptr);
        countdown_at_ = now;
        return;
    }
    if (kind == "phase") {
        if (!payload.is_object()) return;
        const Value moved_to = payload.value("phase", Value());
        // Only "preparing" touches the run; later phases leave it in place, so a finished run
        // stays readable until the next one starts.
        if (moved_to == "preparing") start_run(payload);
        // A failed scan says why on the idle screen, which the next phase replaces.
        const bool failed_scan =
            moved_to == "idle" && payload.contains("error") && !payload["error"].is_null();
        scan_error_ =
            failed_scan ? Value{{"error", payload["error"]}, {"kind", payload.value("kind", Value(nullptr))}}
                        : Value(nullptr);
        return;
    }
    // The reports of a run; none comes before its start.
    if (!run_.is_object()) return;
    if (kind == "progress" || kind == "current") {
        // These two kinds are also the record's key names, and each post replaces the one before,
        // while finished and failed items below add up over the run.
        run_[kind] = payload;
    } else if (kind == "last_saved") {
        run_["lastSaved"] = payload;
    } else if (kind == "item_done" || kind == "item_failed") {
        if (!payload.is_array()) return;
        Value& entries = run_[kind == "item_done" ? "done" : "failures"];
        for (const Value& entry : payload) entries.push_back(entry);
    }
}

PageMemory::Value PageMemory::countdown(double now) const {
    if (!countdown_.is_object()) return nullptr;
    const double delay = countdown_["delay"].is_number() ? countdown_["delay"].get<double>() : 0;
    // With a delay of 60 begun at 100.0, a call at 112.3 gives 60 - 12.3 = 47.7, so 48. Once the
    // delay has passed, the result stays 0 until another post clears the countdown.
    const double left = std::max(0.0, std::ceil(delay - (now - countdown_at_)));
    return Value{{"count", countdown_.value("count", Value(0))},
                 {"bytes", countdown_.value("bytes", Value(0))},
                 {"delay", static_cast<std::int64_t>(left)},
                 {"name", countdown_.value("name", Value(nullptr))}};
}

PageMemory::Value PageMemory::activity() const {
    Value lines = Value::array();
    for (const std::string& line : activity_) lines.push_back(line);
    return lines;
}

}  // namespace ky::webdesk
