#pragma once
// What the local server reads from the application object: the per-run token, the demo flag and
// the image files its routes answer. A picture address names the library generation of its item
// id, so an address never outlives the library it was made for: the web view may keep every
// answer, since no later answer to the same address can be another picture. `WebDesk` implements
// it; the server depends only on this. Every call may come from any of the server's request
// threads, several at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "webdesk/page_calls.h"

namespace ky::webdesk {

class ServedApp {
  public:
    virtual ~ServedApp() = default;

    // The per-run token of the image addresses; the same text for the whole run.
    virtual std::string page_token() const = 0;
    // Whether the page runs in demo mode; the same for the whole run.
    virtual bool demo_mode() const = 0;
    // The cached thumbnail in that size of the item `item_id` of the library generation `library`,
    // or nothing (also for any other generation than the current one). Never waits, never queues.
    virtual std::optional<std::filesystem::path> cached_thumb(std::uint64_t library, std::int64_t item_id,
                                                              ThumbSize size) = 0;
    // A JPEG preview of the saved copy of an item of the current or last transfer, whose ids are
    // of the library generation `library`, or nothing. May make the preview first and wait a few
    // seconds for the thumbnail service. Until the application offers it, the route fails (500)
    // instead of pretending no copy was saved.
    virtual std::optional<std::filesystem::path> saved_preview(std::uint64_t /*library*/,
                                                               std::int64_t /*item_id*/) {
        throw Error("This build cannot answer saved_preview yet.");
    }
};

}  // namespace ky::webdesk
