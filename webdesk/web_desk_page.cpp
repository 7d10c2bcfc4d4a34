// WebDesk's answers to the page bridge and the local server that go to its thumbnail service: it
// guards its own queues and cache, so the state lock is held only to read which library is current
// and what an id names in it.
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

int pixels(ThumbSize size) { return size == ThumbSize::LARGE ? LARGE : SMALL; }

}  // namespace

std::vector<std::int64_t> WebDesk::want_thumbs(const std::vector<std::int64_t>& ids, ThumbSize size,
                                               std::optional<std::uint64_t> library_of_ids) {
    if (library_of_ids) {
        std::lock_guard lock(_lock);
        // Ids of a library the page no longer holds: asking would make pictures of other items.
        if (*library_of_ids != _library_generation) return {};
    }
    return thumbs->want(Value(ids), pixels(size));
}

std::optional<std::filesystem::path> WebDesk::cached_thumb(std::uint64_t library_of_id, std::int64_t item_id,
                                                           ThumbSize size) {
    std::string serial;
    std::optional<MediaItem> item;
    {
        std::lock_guard lock(_lock);
        if (library_of_id != _library_generation || !library_device) return std::nullopt;
        const auto found = library.find(item_id);
        if (found == library.end()) return std::nullopt;
        serial = library_device->udid;
        item = found->second;
    }
    // By what the item is, not by its id: the thumbnail service may still hold the library before.
    return thumbs->cached_item(serial, *item, pixels(size));
}

}  // namespace ky::webdesk
