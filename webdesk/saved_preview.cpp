// The preview of a copy that the current or last transfer saved, for the local server's
// saved-preview route. The page shows such previews only of the last few saved (the copy screen's
// strip as files are saved, the done screen's fan), so only those items get one: a small
// JPEG made once from the copy (from its own stored thumbnail when it has one) and kept among the
// few the thumbnail folder holds. Every other item, a video, a missing copy or one that cannot be
// decoded gets the phone's thumbnail of that very item, or nothing.
#include <algorithm>

#include "core/error.h"
#include "media/media_names.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace fs = std::filesystem;
namespace {

// How many of a run's last saved items may get a preview made: the copy screen's strip, which
// holds the done screen's fan.
constexpr std::size_t PREVIEWED_ITEMS = 12;

// A video by the ending of its path (so a bare ".mov" counts too): no preview is made of it.
bool is_video(const std::string& path) {
    const std::string lowered = photo_catalog::lower_ascii(path);
    return std::any_of(dcim_scan::VIDEO_EXT.begin(), dcim_scan::VIDEO_EXT.end(),
                       [&lowered](const std::string& ending) { return lowered.ends_with(ending); });
}

}  // namespace

std::optional<fs::path> WebDesk::saved_preview(std::uint64_t library_of_id, std::int64_t item_id) {
    // The phone picture of the same item, while the run's library is the one shown.
    std::optional<std::pair<std::string, MediaItem>> phone_picture;
    {
        std::lock_guard lock(_lock);
        // The ids of `saved_files` are those of the run's library only.
        if (library_of_id != _run_library) return std::nullopt;
        if (library_of_id == _library_generation && library_device) {
            const auto found = library.find(item_id);
            if (found != library.end()) phone_picture.emplace(library_device->udid, found->second);
        }
    }
    const auto among_the_last = [this, item_id] {
        const std::vector<std::int64_t> last = saved_files.last(PREVIEWED_ITEMS);
        return std::find(last.begin(), last.end(), item_id) != last.end();
    };
    const std::optional<std::string> copy = saved_files.get(item_id);
    // A failure to look at the copy here (gone between the two looks) reaches the caller.
    if (among_the_last() && copy && !copy->empty() && fs::is_regular_file(*copy) && !is_video(*copy)) {
        const fs::path path(*copy);
        // Previews are made one at a time while files keep being saved: one whose item has left
        // the last few while it waited for its turn is no longer shown, and is not made.
        const auto make = [&] {
            if (!among_the_last()) throw Error("No longer among the last saved.");
            return neighbours.local_preview(path);
        };
        if (auto preview = saved_previews->find_or_make(path, make)) return preview;
    }
    if (!phone_picture) return std::nullopt;
    const auto& [serial, item] = *phone_picture;
    if (auto cached = thumbs->cached_item(serial, item, SMALL)) return cached;
    // Made from the phone only for a picture the page keeps showing; the service holds this
    // library's ids, and the answer is looked up by what the item is, so it is never another's.
    if (!among_the_last()) return std::nullopt;
    thumbs->ensure(item_id, SMALL, 5.0);
    return thumbs->cached_item(serial, item, SMALL);
}

}  // namespace ky::webdesk
