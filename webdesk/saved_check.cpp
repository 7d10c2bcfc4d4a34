// The saved-state check: which items of the library are already in the destination. It reads the
// destination's checkpoint database read-only, without the transfer lock (a running transfer may
// write it meanwhile), and counts a recorded copy only while one of its output files is still
// there with the recorded size and the engine has not found it damaged or missing.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "transfer/on_pc_after_run.h"
#include "transfer/saved_copies.h"
#include "transfer/sqlite_database.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace fs = std::filesystem;
namespace {

// (phone path, size) of a recorded copy that is still on the PC.
using Pair = copy_records::ItemPair;

}  // namespace

void WebDesk::_refresh_saved(bool trigger_auto, std::optional<std::uint64_t> library) {
    start_thread("saved-check", [self = shared_from_this(), trigger_auto, library] {
        self->_check_saved(trigger_auto, SAVED_BUSY_MS, library);
    });
}

void WebDesk::_outdate_saved() {
    std::lock_guard lock(_lock);
    ++_saved_generation;
    _saved_current = false;
}

void WebDesk::_begin_library_generation() {
    ++_library_generation;
    // The marks of the former library name other items here; until this library's own check
    // stores, nothing is marked.
    saved.clear();
    _outdate_saved();
}

Value WebDesk::_saved_payload() const {
    return Value{{"generation", _library_generation}, {"version", _saved_version}, {"ids", Value(saved)}};
}

std::set<std::string> WebDesk::_found_on_pc(const std::string& dest, const std::string& udid,
                                            const std::vector<MediaItem>& items,
                                            const pull_engine::transfer_summary* summary, int busy_ms) const {
    std::vector<Pair> wanted;
    for (const MediaItem& item : items) wanted.emplace_back(item.path(), item.size());
    if (wanted.empty()) return {};
    const std::optional<fs::path> state_dir = neighbours.existing_state_dir(fs::path(dest));
    if (!state_dir) return {};
    try {
        return pull_engine::on_pc_after_run(*state_dir, udid, wanted, summary, busy_ms);
    } catch (const copy_records::SqliteError&) {
        log_exception(*log(), spdlog::level::err, "Could not read earlier transfers", std::current_exception());
    }
    return {};
}

bool WebDesk::_check_saved(bool trigger_auto, int busy_ms, std::optional<std::uint64_t> library_of_scan) {
    Library items;
    std::string udid;
    std::uint64_t generation = 0;
    std::uint64_t library_of_check = 0;
    bool no_photo = false;
    {
        std::lock_guard lock(_lock);
        if (!library_device) return false;
        if (library_of_scan && *library_of_scan != _library_generation) return false;
        // A look that found no photo at all marks nothing; only a "Back up now" waiting for it has
        // an answer due, which the backup check gives.
        no_photo = library.empty();
        if (no_photo && !_backup_answer_due()) return false;
        items = library;
        library_of_check = _library_generation;
        udid = library_device->udid;
        generation = _saved_generation;
    }

    if (no_photo) {
        _maybe_auto_backup(/*force=*/false, library_of_check);
        return true;
    }

    const std::optional<fs::path> state_dir =
        neighbours.existing_state_dir(fs::path(settings["dest"].get<std::string>()));
    std::set<std::int64_t> found;
    // A database that cannot be looked at (a state folder without search permission) counts as
    // none, like an output file that cannot be looked at: the page still hears the answer.
    if (state_dir) {
        try {
            const std::set<Pair> pairs = copy_records::still_saved_pairs(*state_dir, udid, busy_ms);
            for (const auto& [id, item] : items)
                if (pairs.contains({item.path(), item.size()})) found.insert(id);
        } catch (const copy_records::SqliteError&) {
            log_exception(*log(), spdlog::level::err, "Could not read earlier transfers", std::current_exception());
            found.clear();
        }
    }

    bool answer_due = false;
    {
        std::lock_guard lock(_lock);
        // A newer library, destination or transfer came meanwhile: its own check stores and tells.
        if (generation != _saved_generation) return false;
        saved = found;
        _saved_current = true;
        ++_saved_version;
        // Posted under the lock, so two current checks post in the order they stored. The page
        // applies it only to the library of its generation, and only when newer than what it has.
        emit("saved", _saved_payload(), EmitMode::latest);
        // A "Back up now" waiting for this library's look: the backup check answers it, also
        // when this check took the place of the one the look asked for.
        answer_due = _backup_answer_due();
    }
    if (!trigger_auto && !answer_due) return false;
    _maybe_auto_backup(/*force=*/false, library_of_check);
    return true;
}

}  // namespace ky::webdesk
