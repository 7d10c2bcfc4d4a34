/*
 * Walks a folder tree on the phone and hands out its media files one by one. next() takes a folder
 * from the stack, lists it through _afc_listdir, then asks _afc_stat about each name, stacking
 * subfolders and returning at the first acceptable media file; folder_, names_ and position_ hold
 * the place until the following call. Both helpers wrap an ordinary failure in a ScanError that
 * keeps the original as its cause, which next() needs to tell a missing root from a real fault.
 */
#include "media/dcim_walk.h"

#include <algorithm>
#include <unordered_set>

#include "media/media_names.h"

namespace ky::dcim_scan {
namespace {

// A check of what the phone returned failed; the text is the detail shown to the user.
class InvalidReply : public ky::Error {
public:
    using ky::Error::Error;
};

// Trailing slashes are dropped before joining: "/DCIM/" and "A" give "/DCIM/A", and a folder made
// only of slashes gives "/A".
std::string child_path(const std::string& folder, const std::string& name) {
    const auto last = folder.find_last_not_of('/');
    return (last == std::string::npos ? std::string() : folder.substr(0, last + 1)) + "/" + name;
}

// A size is valid when it is a whole number of bytes, zero or more.
bool valid_size(const std::optional<std::int64_t>& size) { return size && *size >= 0; }

}  // namespace

std::vector<std::string> _afc_listdir(AfcConnection& service, const std::string& path) {
    try {
        const std::vector<std::string> listed = service.listdir(path);
        std::vector<std::string> names;
        std::unordered_set<std::string> seen;
        for (const std::string& name : listed) {
            if (name == "." || name == "..") continue;
            // The length 3 is explicit because a view built from the literal alone would end at
            // the NUL and leave that character unchecked.
            if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
                throw InvalidReply("the phone returned an unsafe or invalid filename");
            }
            if (!seen.insert(name).second) throw InvalidReply("the phone returned duplicate directory entries");
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
        return names;
    } catch (const std::exception&) {
        // The checks above throw inside the same try, so their text also ends up after "Details:".
        const std::exception_ptr failure = std::current_exception();
        throw ScanError("Could not read " + path +
                            ". Keep the iPhone unlocked and connected, then scan again. Details: " +
                            error_detail(failure),
                        failure);
    }
}

afc_file_info _afc_stat(AfcConnection& service, const std::string& path) {
    try {
        afc_file_info record = service.stat(path);
        const auto type = record.ifmt();
        // next() dereferences ifmt() without a test and relies on this check.
        if (!type || type->empty()) throw InvalidReply("the phone returned invalid file details");
        return record;
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        throw ScanError("Could not inspect " + path + ". Keep the iPhone connected and scan again. Details: " +
                            error_detail(failure),
                        failure);
    }
}

// Sends no request; the root is only stacked. The service is held by reference and must outlive
// the walk.
_DcimWalk::_DcimWalk(AfcConnection& service, std::string root, CancelEvent cancel_event, bool include_stat)
    : service_(service), cancel_event_(std::move(cancel_event)), include_stat_(include_stat) {
    stack_.push_back(std::move(root));
}

std::optional<WalkEntry> _DcimWalk::next() {
    for (;;) {
        if (position_ >= names_.size()) {
            if (stack_.empty()) return std::nullopt;
            _check_cancel(cancel_event_);
            folder_ = std::move(stack_.back());
            stack_.pop_back();
            // Emptied before the listing is requested, so after a missing root both the names and
            // the stack are empty and further calls again answer none.
            names_.clear();
            position_ = 0;
            const bool root = !root_read_;
            root_read_ = true;
            try {
                names_ = _afc_listdir(service_, folder_);
            } catch (const ScanError& error) {
                // A phone that never took a photo has no /DCIM: an empty library. A folder that
                // the walk found and that has gone since is still a failure.
                if (root && device_link::is_missing_path(error.cause())) return std::nullopt;
                throw;
            }
            continue;
        }
        const std::string& name = names_[position_++];
        _check_cancel(cancel_event_);
        std::string path = child_path(folder_, name);
        // Asked for every entry, whatever its name: the type decides whether it is a folder.
        afc_file_info record = _afc_stat(service_, path);
        const std::string type = *record.ifmt();
        if (type == "S_IFDIR") {
            // The current listing is finished first. With "100A" and "101A" stacked in that order,
            // "101A" is read next because folders leave from the end.
            stack_.push_back(std::move(path));
            continue;
        }
        // Names that are not media are skipped before the type is judged, so an odd file type is
        // an error only under a media name.
        if (!_is_media(name) || type == "S_IFLNK") continue;
        if (type != "S_IFREG") {
            throw ScanError("Unexpected file type for " + path + ". Please reconnect the iPhone and scan again.");
        }
        if (!valid_size(record.size())) {
            throw ScanError("Invalid file size for " + path + ". Please scan again before transferring.");
        }
        // The size is copied out before the record is moved into the entry below.
        WalkEntry entry{std::move(path), *record.size(), std::nullopt};
        if (include_stat_) entry.stat = std::move(record);
        return entry;
    }
}

_DcimWalk _walk_dcim(AfcConnection& service, const std::string& root, CancelEvent cancel_event, bool include_stat) {
    return _DcimWalk(service, root, std::move(cancel_event), include_stat);
}

ScanCounts summarize_counts(const std::vector<photo_catalog::TransferItem>& paths_sizes) {
    ScanCounts counts;
    for (const auto& [path, size] : paths_sizes) {
        ++counts.total;
        // Two independent tests, so photos and videos need not add up to the total.
        if (_is_photo(path)) ++counts.photos;
        if (_is_video(path)) ++counts.videos;
    }
    return counts;
}

}  // namespace ky::dcim_scan
