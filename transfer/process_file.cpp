// Per-file processing of TransferController: one item from the queue, from the check of the phone
// file to the reports, with reuse of earlier copies, conversion and every failure routed.

#include "transfer/transfer_controller.h"

#include "core/error.h"
#include "core/saturating.h"
#include "device/native_device_error.h"
#include "transfer/control_point.h"
#include "transfer/copy_records.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"
#include "transfer/heic_to_jpeg.h"
#include "transfer/heif_decode.h"
#include "transfer/local_paths.h"
#include "transfer/pull_file.h"
#include "transfer/transfer_journal.h"
#include "transfer/variant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ky::pull_engine {
namespace {

bool is_heic_path(const std::string& path) {
    const std::string extension = split_extension(path).extension;
    std::string lower;
    for (char c : extension) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == ".heic" || lower == ".heif";
}

// A saved original counts only while it is there; a link counts only when its target is.
bool exists_following_links(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// `folder` lies inside `root` when the longest common path of the two, compared component by
// component, is `root` itself.
bool inside_root(const std::filesystem::path& root, const std::filesystem::path& folder) {
    auto r = root.begin();
    auto f = folder.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == folder.end() || *r != *f) return false;
    }
    return true;
}

constexpr const char* UNREADABLE_HEIC =
    "This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the "
    "converter can read.";
constexpr const char* NOT_CONVERTED = "This photo was saved as HEIC; it could not be converted to JPEG.";

// Why a HEIC original stays without its JPEG, in words a person understands, with the converter's
// own text after them for whoever looks into it.
std::string not_converted_reason(const std::exception& error) {
    const char* reason = dynamic_cast<const HeifUnreadable*>(&error) ? UNREADABLE_HEIC : NOT_CONVERTED;
    return std::string(reason) + " Detail: " + error.what();
}

}  // namespace

std::string TransferController::_reserve_path(const std::string& candidate_path) {
    std::lock_guard lock(_path_lock);
    const std::filesystem::path folder = copy_records::resolved_path(parent_folder(candidate_path));
    if (!inside_root(std::filesystem::path(dest_root), folder))
        throw Error("The destination contains a link outside the selected folder.");
    const StemAndExtension parts = split_extension(candidate_path);
    std::string candidate = candidate_path;
    for (long long counter = 1; entry_exists(candidate) || _reserved.contains(candidate); ++counter)
        candidate = parts.stem + " (" + std::to_string(counter) + ")" + parts.extension;
    _reserved.insert(candidate);
    return candidate;
}

void TransferController::_requeue_after_loss(const std::string& remote, std::int64_t size, const std::string& local,
                                             int wid, const std::exception_ptr& error) {
    bool requeue = false;
    {
        std::lock_guard lock(_lock);
        requeue = ++_losses[remote] <= _MAX_FILE_LOSSES;
    }
    if (!local.empty()) {
        std::lock_guard lock(_path_lock);
        _reserved.erase(local);
    }
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
        if (requeue) {
            q.put({remote, size});
        } else {
            // A receipt or checkpoint that cannot take the file's failure ends the run, as it does
            // for any other file: the worker must not take it for a connection of its own that failed.
            try {
                _failure(remote, size, local, wid, e);
            } catch (const copy_records::PersistenceError& persistence) {
                _fatal(persistence);
            }
        }
    }
    throw SessionLost(text, error);
}

std::optional<KeptCopy> TransferController::_kept_copy(const std::string& remote) const {
    const auto revision_in = [&remote](const std::map<std::string, std::string>& revisions) {
        const auto found = revisions.find(remote);
        return found != revisions.end() ? std::optional<std::string>(found->second) : std::nullopt;
    };
    if (const auto gone = _gone_copies.find(remote); gone != _gone_copies.end())
        return KeptCopy{gone->second, revision_in(_gone_revisions)};
    // Checked against the phone's file at the preparation, which the phone has deleted since.
    if (const auto resumed = _resumed.find(remote); resumed != _resumed.end() && !resumed->second.empty())
        return KeptCopy{resumed->second, revision_in(_source_revisions)};
    if (const auto saved = _existing.find(remote);
        saved != _existing.end() && exists_following_links(saved->second.first))
        return KeptCopy{{saved->second.first}, saved->second.second};
    if (const auto other = _other_copies.find(remote); other != _other_copies.end())
        return KeptCopy{other->second, revision_in(_source_revisions)};
    return std::nullopt;
}

void TransferController::_process(AfcObject& service, int wid, const std::string& remote, std::int64_t size) {
    const EngineClock& clock = *_clock;
    const double start = clock.monotonic();
    _w_files.increment(wid);
    const std::string name = file_name_of(remote);
    _emit_worker(wid, "copying", name, std::nullopt, true);

    // This item's share of `_bytes_in_flight`: what its copy has read so far, each chunk told once
    // it is written. A new attempt starts again from nothing, and what it writes is written again.
    // The worker's writing tells the figures when it waits for the disk: from each chunk's hand-over
    // until it is written, and from the copy's sync until the item ends (its publishing and records
    // are the disk's time as well), or until the next attempt starts over after a write or a sync
    // that failed.
    std::int64_t reading = 0;
    WorkerWrites& writes = _writes_of(wid);
    auto on_read = [this, &reading, &writes](std::int64_t read) {
        writes.write_ends(std::max<std::int64_t>(0, read - reading));
        _bytes_in_flight += read - reading;
        reading = read;
    };

    // However the item ends, its share of the bytes in flight goes, a chunk whose write failed is
    // no longer being written, and the statistics follow.
    struct StatsOnExit {
        TransferController& controller;
        std::int64_t& reading;
        WorkerWrites& writes;
        ~StatsOnExit() {
            writes.write_ends(0);
            controller._bytes_in_flight -= reading;
            reading = 0;
            try {
                controller._emit_stats();
            } catch (const std::exception&) {
            }
        }
    } stats_on_exit{*this, reading, writes};
    // An item that ends unsaved has read its last: its share of the bytes in flight goes before a
    // failure takes its bytes out of those to read, so that no figure counts them out twice.
    auto reading_over = [this, &reading] {
        _bytes_in_flight -= reading;
        reading = 0;
    };

    std::string local;   // the current local path
    std::string copied;  // the file this call copied, when it made a fresh copy
    std::optional<std::string> warning;  // why a saved HEIC original has no JPEG
    // An item stopped by a fatal error (not by the user) counts as failed with the first error.
    auto record_stopped = [&] {
        std::optional<std::string> first_error;
        {
            std::lock_guard lock(_lock);
            if (!errors.empty() && !_cancelled.load()) {
                _set_failure(remote, size);
                first_error = errors.front();
            }
        }
        if (first_error) _safe(failed_callback, remote, *first_error);
        _emit_worker(wid, "stopped", name);
    };

    // A file the phone no longer has is kept as saved when an intact earlier copy of it is on the
    // PC; without one it fails alone.
    auto kept_copy = [&] {
        std::optional<KeptCopy> kept = _kept_copy(remote);
        if (!kept) throw GoneFromPhone();
        return *kept;
    };

    try {
        _control_point(&_stop_event, &_pause_event, clock);
        std::optional<phone_bridge::afc_file_info> info;
        try {
            info = service.stat(remote);
        } catch (const std::exception&) {
            if (!device_link::is_missing_path(std::current_exception())) throw;
        }
        if (info && info->size() != size)
            throw SourceChanged("The source size changed since the scan. Scan again.");
        const std::optional<std::string> revision = info ? _source_revision(*info) : std::nullopt;

        bool reused = false;
        std::vector<std::string> outputs;
        // The JPEG of a HEIC original that is on the PC, or nothing when it cannot be made: the
        // original then stays saved as it is, and `warning` tells why. The photo's JPEG that an
        // earlier run made at the revision the original has (checked intact by the preparation,
        // and still there) is that JPEG: a second one would be the same picture again as
        // "IMG_0012 (1).jpg".
        auto convert = [&](const std::string& heic,
                           const std::optional<std::string>& at) -> std::optional<std::string> {
            const auto saved = _saved_jpegs.find(remote);
            if (saved != _saved_jpegs.end() && at && saved->second.second == *at &&
                exists_following_links(saved->second.first))
                return saved->second.first;
            _emit_worker(wid, "converting", name, std::nullopt, true);
            try {
                const std::string jpeg = _reserve_path(split_extension(heic).stem + ".jpg");
                _maybe_convert_heic_to_jpeg(heic, log_callback, false, jpeg);
                return jpeg;
            } catch (const std::exception& error) {
                warning = not_converted_reason(error);
                return std::nullopt;
            }
        };
        // No stop, pause or lost phone is honoured in here: once a copy or its JPEG has its final
        // name, only its record keeps the next run from copying it again beside itself. An
        // original kept without its JPEG is recorded as a copy made without conversion, so a later
        // run that converts takes it up as a saved original and tries its JPEG again.
        auto record = [&](bool converted, const std::optional<std::string>& at) {
            if (_writing) _writing(DiskWrite::record, 0);
            _journal->record_success(remote, size, converted ? _variant : variant_for(flatten, false, false),
                                     std::vector<std::filesystem::path>(outputs.begin(), outputs.end()), at);
        };
        // Takes up the saved original in `outputs`: while the run converts, a HEIC alone gets its
        // JPEG beside it, and it is recorded again with what it has now, at the revision it was
        // checked at. Nothing new is on the PC before the conversion, so a stop may still end the
        // item here. A saved original is never removed, whatever the run says about HEIC copies.
        // The JPEG beside an original, made or taken up now, gets a receipt row of its own.
        std::optional<std::string> made_jpeg;
        auto needs_jpeg = [&] { return convert_heic && outputs.size() == 1 && is_heic_path(outputs.front()); };
        auto take_up_original = [&](const std::optional<std::string>& checked_at) {
            _control_point(&_stop_event, &_pause_event, clock);
            bool converted = true;
            if (needs_jpeg()) {
                made_jpeg = convert(outputs.front(), checked_at);
                if (made_jpeg) outputs.push_back(*made_jpeg);
                converted = made_jpeg.has_value();
            }
            record(converted, checked_at);
        };
        // A file the phone no longer has keeps its earlier copy; one that is a saved HEIC original
        // alone is taken up as any saved original is.
        auto keep = [&](const KeptCopy& kept) {
            outputs = kept.outputs;
            local = outputs.front();
            reused = true;
            if (needs_jpeg()) take_up_original(kept.revision);
        };

        if (!info) {
            keep(kept_copy());
        } else if (const auto resumed = _resumed.find(remote);
                   resumed != _resumed.end() && revision && !revision->empty()) {
            const auto recorded = _source_revisions.find(remote);
            if (recorded != _source_revisions.end() && recorded->second == *revision && !resumed->second.empty()) {
                outputs = resumed->second;
                reused = true;
            }
        }

        if (!reused) {
            const auto saved = _existing.find(remote);
            if (saved != _existing.end() && saved->second.second == revision &&
                exists_following_links(saved->second.first)) {
                local = saved->second.first;
                outputs = {local};
                take_up_original(revision);
                reused = true;
            }
        }

        if (!reused) {
            _read_after_all(remote, size);
            auto before_write = [this, &writes](std::int64_t bytes) {
                writes.write_begins();
                if (_writing) _writing(DiskWrite::chunk, bytes);
            };
            auto before_sync = [this, &writes](std::int64_t bytes) {
                writes.write_begins();
                if (_writing) _writing(DiskWrite::sync, bytes);
            };
            local = _reserve_path(_compute_local_path(dest_root, remote, flatten));
            copied = local;
            const PullResult pulled = _pull_file(service, remote, local,
                                                 {.log_callback = log_callback,
                                                  .read_pace = &_read_pace(wid),
                                                  .expected_size = size,
                                                  .stop_event = &_stop_event,
                                                  .pause_event = &_pause_event,
                                                  .expected_revision = revision,
                                                  .clock = _clock,
                                                  .on_read = on_read,
                                                  .before_write = before_write,
                                                  .before_sync = before_sync});
            if (pulled.failure == PullFailure::gone) {
                copied.clear();
                keep(kept_copy());
            } else if (pulled.failure == PullFailure::changed) {
                throw SourceChanged(pulled.message.value_or(""));
            } else if (!pulled.ok) {
                throw OsError(EIO, pulled.message.value_or(""));
            }
        }
        if (!reused) {
            if (_published) _published(local);
            outputs = {local};
            bool converted = true;
            if (convert_heic && is_heic_path(local)) {
                // The copy has its final name: a stop skips the conversion, and the original is
                // recorded before the worker stops at its next file; a pause holds there too, once
                // the copy is recorded.
                std::optional<std::string> jpeg;
                if (!_stop_event.is_set()) jpeg = convert(local, revision);
                if (jpeg && _delete_original()) {
                    outputs = {*jpeg};
                } else if (jpeg) {
                    outputs = {local, *jpeg};
                    made_jpeg = jpeg;
                }
                converted = jpeg.has_value();
            }
            record(converted, revision);
            if (!revision || revision->empty()) {
                std::lock_guard lock(_lock);
                if (!_missing_revision_warning) {
                    _missing_revision_warning = true;
                    _safe(log_callback,
                          "The phone did not provide file revision timestamps; these files will be copied again on a "
                          "future run for safety.");
                }
            }
        }

        local = outputs.front();
        _manifest(remote, local, size, true, wid, warning);
        // The receipt names the JPEG beside the original too, as the checkpoint does.
        if (made_jpeg) _manifest(remote, *made_jpeg, size, true, wid);

        // The JPEG alone is recorded, so the HEIC copy goes whatever stop comes meanwhile.
        if (!copied.empty() && std::find(outputs.begin(), outputs.end(), copied) == outputs.end()) {
            if (::unlink(copied.c_str()) == 0) {
                _safe(log_callback, "Removed local HEIC copy after verified JPEG save: " + file_name_of(copied));
            } else {
                const std::string reason = OsError::from_errno("Could not remove " + copied).what();
                _safe(log_callback, "JPEG saved; kept the HEIC copy because it could not be removed: " + reason);
            }
        }

        {
            std::lock_guard lock(_lock);
            if (reused) {
                ++_skipped;
            } else {
                ++_copied;
                _bytes_copied = saturating_add(_bytes_copied, size);
            }
            _bytes_done = saturating_add(_bytes_done, size);
            _bytes_in_flight -= reading;
            reading = 0;
            _clear_failure(remote);
        }
        _phone_requests.headway();
        _safe(log_callback, std::string(reused ? "Verified existing copy" : "Saved") + ": " + name);
        _safe(success_callback, saved_file_result{.worker_id = wid,
                                                  .remote_path = remote,
                                                  .local_path = local,
                                                  .bytes = size,
                                                  .reused = reused,
                                                  .warning = warning});
        if (reused) {
            _emit_worker(wid, "skipped", name);
        } else {
            const double elapsed = std::max(clock.monotonic() - start, 0.000001);
            _emit_worker(wid, "ok", name, static_cast<double>(size) / elapsed / 1048576.0);
        }
    } catch (const TransferCancelled&) {
        reading_over();
        record_stopped();
    } catch (const copy_records::PersistenceError& error) {
        reading_over();
        _failure(remote, size, local, wid, error);
        _fatal(error);
    } catch (const std::exception& error) {
        reading_over();
        if (_is_session_lost(error)) {
            if (_stop_event.is_set()) {
                record_stopped();
            } else {
                _emit_worker(wid, "reconnecting", name);
                _requeue_after_loss(remote, size, local, wid, std::current_exception());
            }
        } else {
            // Failed for a reason of its own, the file is done with: the run moves on.
            _phone_requests.headway();
            try {
                _failure(remote, size, local, wid, error);
            } catch (const copy_records::PersistenceError& persistence) {
                _fatal(persistence);
            }
        }
    }
}

}  // namespace ky::pull_engine
