// The saved-state check: which items of the library are already in the destination. It reads the
// destination's checkpoint database read-only, without the transfer lock (a running transfer may
// write it meanwhile), and counts a recorded copy only while one of its output files is still
// there with the recorded size.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "transfer/sqlite_database.h"
#include "transfer/stored_output.h"
#include "transfer/transfer_journal.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace fs = std::filesystem;
namespace {

// (phone path, size) of a recorded copy that is still on the PC.
using Pair = std::pair<std::string, std::int64_t>;

// A recorded output path stays inside the destination: relative, without "..".
bool inside_destination(const fs::path& path) {
    if (path.empty() || path.has_root_path()) return false;
    for (const fs::path& part : path)
        if (part == "..") return false;
    return true;
}

// Whether a row's outputs name a file that is there with its recorded size, trying them in
// recorded order. A row that cannot be read (not JSON, an element of the wrong form, a path that
// leaves the destination, a file that is missing or cannot be looked at) counts as not there.
bool row_still_saved(const fs::path& state_dir, const std::string& outputs_text) {
    const nlohmann::json outputs = nlohmann::json::parse(outputs_text, nullptr, /*allow_exceptions=*/false);
    if (!outputs.is_array()) return false;
    try {
        for (const nlohmann::json& output : outputs) {
            const fs::path relative(copy_records::stored_path(output));
            const nlohmann::json& size = copy_records::stored_field(output, "size");
            // Unlike the journal's lookups, a true or false size is no size here.
            if (size.is_boolean() || !size.is_number()) return false;
            if (!inside_destination(relative)) return false;
            std::error_code error;
            const std::uintmax_t found = fs::file_size(state_dir / ".." / relative, error);
            if (error) return false;
            if (copy_records::same_size(size, static_cast<std::int64_t>(found))) return true;
        }
    } catch (const copy_records::MalformedRecord&) {
        return false;
    }
    return false;
}

// The verified pairs of the phone `device` in the database; with `only`, just those among them,
// so that no other row's files are looked at. Throws copy_records::SqliteError.
std::set<Pair> verified_pairs(const fs::path& database_path, const fs::path& state_dir, const std::string& device,
                              int busy_ms, const std::set<Pair>* only = nullptr) {
    std::vector<std::pair<Pair, std::string>> rows;
    {
        // Closed when this block ends, also when the query fails.
        copy_records::SqliteDatabase database = copy_records::SqliteDatabase::open_read_only(database_path, busy_ms);
        copy_records::SqliteStatement query =
            database.prepare("SELECT remote, source_size, outputs FROM completed WHERE device=?");
        query.bind(1, std::string_view(device));
        while (query.step())
            rows.push_back({{query.column_text(0), query.column_int64(1)}, query.column_text(2)});
    }
    std::set<Pair> pairs;
    for (const auto& [pair, outputs] : rows)
        if ((!only || only->contains(pair)) && row_still_saved(state_dir, outputs)) pairs.insert(pair);
    return pairs;
}

}  // namespace

void WebDesk::_refresh_saved(bool trigger_auto) {
    start_thread("saved-check", [self = shared_from_this(), trigger_auto] { self->_check_saved(trigger_auto); });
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
                                            const std::vector<MediaItem>& items, int busy_ms) const {
    std::set<Pair> wanted;
    for (const MediaItem& item : items) wanted.insert({item.path(), item.size()});
    std::set<std::string> found;
    if (wanted.empty()) return found;
    const std::optional<fs::path> state_dir = neighbours.existing_state_dir(fs::path(dest));
    std::error_code unseen;
    if (!state_dir || !fs::is_regular_file(*state_dir / copy_records::CHECKPOINT_FILE, unseen)) return found;
    try {
        for (const auto& [remote, size] :
             verified_pairs(*state_dir / copy_records::CHECKPOINT_FILE, *state_dir, udid, busy_ms, &wanted))
            found.insert(remote);
    } catch (const copy_records::SqliteError&) {
        log_exception(*log(), spdlog::level::err, "Could not read earlier transfers", std::current_exception());
    }
    return found;
}

bool WebDesk::_check_saved(bool trigger_auto, int busy_ms) {
    Library items;
    std::string udid;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_lock);
        if (library.empty() || !library_device) return false;
        items = library;
        udid = library_device->udid;
        generation = _saved_generation;
    }

    const std::optional<fs::path> state_dir =
        neighbours.existing_state_dir(fs::path(settings["dest"].get<std::string>()));
    std::set<std::int64_t> found;
    // A database that cannot be looked at (a state folder without search permission) counts as
    // none, like an output file that cannot be looked at: the page still hears the answer.
    std::error_code unseen;
    if (state_dir && fs::is_regular_file(*state_dir / copy_records::CHECKPOINT_FILE, unseen)) {
        try {
            const std::set<Pair> pairs =
                verified_pairs(*state_dir / copy_records::CHECKPOINT_FILE, *state_dir, udid, busy_ms);
            for (const auto& [id, item] : items)
                if (pairs.contains({item.path(), item.size()})) found.insert(id);
        } catch (const copy_records::SqliteError&) {
            log_exception(*log(), spdlog::level::err, "Could not read earlier transfers", std::current_exception());
            found.clear();
        }
    }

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
    }
    if (!trigger_auto) return false;
    _maybe_auto_backup();
    return true;
}

}  // namespace ky::webdesk
