#pragma once
// The walk of the phone's /DCIM tree over AFC. Nothing the phone returns is trusted: every folder
// listing and every file information record is checked before use, and every failure becomes a
// ScanError that names the phone path and says what to do. Runs on the caller's thread, one
// device request at a time, testing the cancel event between requests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/phone_bridge.h"
#include "media/media_item.h"
#include "media/scan_errors.h"

namespace ky::dcim_scan {

using phone_bridge::AfcConnection;
using phone_bridge::afc_file_info;

// The names of a folder, checked (non-empty texts without "/", "\" or NUL, none twice, "." and
// ".." left out) and sorted by code point. Throws ScanError "Could not read <path>. ...".
std::vector<std::string> _afc_listdir(AfcConnection& service, const std::string& path);

// The file information of a path, known to have a non-empty st_ifmt. Throws ScanError
// "Could not inspect <path>. ...".
afc_file_info _afc_stat(AfcConnection& service, const std::string& path);

struct WalkEntry {
    std::string path;
    std::int64_t size = 0;
    std::optional<afc_file_info> stat;  // only when the walk was asked for the records
};

// A lazy walk: each call of next() sends only the requests needed for the next media file, so the
// caller handles one entry before the walk sends its next request. Media files of a folder come in
// name order; its subfolders follow, the greatest name first, each one whole. Folders are entered
// whatever their name; links are never followed nor produced. A root the phone does not have
// (a phone that never took a photo has no /DCIM) is an empty walk.
class _DcimWalk {
public:
    _DcimWalk(AfcConnection& service, std::string root, CancelEvent cancel_event, bool include_stat);

    // The next media file, or none at the end. Throws ScanCancelled or ScanError; a walk cannot
    // go on after a failure.
    std::optional<WalkEntry> next();

private:
    AfcConnection& service_;
    CancelEvent cancel_event_;
    bool include_stat_;
    bool root_read_ = false;          // the root's listing was asked for
    std::vector<std::string> stack_;  // folders still to read, taken from the end
    std::string folder_;              // the folder being read
    std::vector<std::string> names_;  // its checked listing
    std::size_t position_ = 0;        // the next name to handle
};

_DcimWalk _walk_dcim(AfcConnection& service, const std::string& root = "/DCIM", CancelEvent cancel_event = nullptr,
                     bool include_stat = false);

struct ScanCounts {
    std::int64_t total = 0;
    std::int64_t photos = 0;
    std::int64_t videos = 0;
    bool operator==(const ScanCounts&) const = default;
};

// Counts of (path, size) pairs: every pair in total, photos and videos by their extensions (a
// path that is neither counts in total only).
ScanCounts summarize_counts(const std::vector<photo_catalog::TransferItem>& paths_sizes);

}  // namespace ky::dcim_scan
