// WebDesk's answers to the page bridge and the local server that go straight to its thumbnail
// service: it guards its own queues and cache, so neither takes `_lock`.
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

int pixels(ThumbSize size) { return size == ThumbSize::LARGE ? LARGE : SMALL; }

}  // namespace

std::vector<std::int64_t> WebDesk::want_thumbs(const std::vector<std::int64_t>& ids, ThumbSize size) {
    return thumbs->want(Value(ids), pixels(size));
}

std::optional<std::filesystem::path> WebDesk::cached_thumb(std::int64_t item_id, ThumbSize size) {
    return thumbs->cached(item_id, pixels(size));
}

}  // namespace ky::webdesk
