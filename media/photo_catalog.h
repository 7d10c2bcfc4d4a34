#pragma once
// PhotoCatalog: the classic window's model of one scan's library. It keeps every item by its
// phone path, the items that pass the current filter, their month groups and the chosen paths.
// It has no lock: the window builds and uses it on its own thread.

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "media/media_item.h"

namespace ky::photo_catalog {

// An entry given to the catalog: a ready item, or a (path, size[, file information]) triple that
// the catalog dates itself.
struct StatEntry {
    std::string path;
    std::int64_t size = 0;
    std::optional<FileInfo> stat;
};
using CatalogEntry = std::variant<MediaItem, StatEntry>;

// (year, month) of a dated group; none for the undated group.
using MonthKey = std::optional<std::pair<int, int>>;

struct MonthGroup {
    MonthKey key;
    std::vector<MediaItem> items;
};

class PhotoCatalog {
public:
    // Every item visible and chosen. A later entry with a path already given replaces the earlier
    // item and keeps its position.
    explicit PhotoCatalog(const std::vector<CatalogEntry>& entries = {});

    // Keeps the items of kind "all", or photos for "photos" and every non-photo for any other
    // kind, of the year and month when given (an undated item passes neither). Filters do not
    // stack: each one starts from every item. Chosen paths that are hidden leave the selection
    // and are not chosen again when they come back.
    void filter(std::optional<int> year = std::nullopt, std::optional<int> month = std::nullopt,
                const std::string& kind = "all");

    // Month groups of the visible items, newest first or oldest first, the undated group last
    // in both orders; items within a group by (date, path) in the same direction.
    std::vector<MonthGroup> groups(bool newest_first = true) const;

    // Chooses every given visible path, or clears them all when all of them are chosen already.
    // Hidden and unknown paths are ignored.
    void toggle(const std::vector<std::string>& paths);

    void select_all();

    // (path, size) of the chosen visible items, in catalog order.
    std::vector<TransferItem> transfer_items() const;

    // Every item in the order its path first appeared.
    const std::vector<MediaItem>& items() const { return items_; }
    // The item stored under a path, or null.
    const MediaItem* item(const std::string& path) const;

    // The items that pass the current filter, in catalog order.
    std::vector<MediaItem> visible;
    // The chosen paths; always paths of visible items. The window may empty it directly.
    std::unordered_set<std::string> selected;

private:
    std::vector<MediaItem> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace ky::photo_catalog
