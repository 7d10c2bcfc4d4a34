/*
 * Keeps each scanned item once in a master list, with a map from path to position beside it, and
 * derives from that list the copies that pass the current filter and the set of chosen paths.
 * Filtering rebuilds the copies and narrows the chosen set, while grouping and the transfer list
 * read the filtered copies alone. The methods here leave the master list and its map as the
 * constructor built them, so the stored positions stay right.
 */
#include "media/photo_catalog.h"

#include <algorithm>
#include <map>

namespace ky::photo_catalog {

PhotoCatalog::PhotoCatalog(const std::vector<CatalogEntry>& entries) {
    for (const CatalogEntry& entry : entries) {
        MediaItem item = std::holds_alternative<MediaItem>(entry)
                             ? std::get<MediaItem>(entry)
                             : [&] {
                                   const auto& raw = std::get<StatEntry>(entry);
                                   return MediaItem::from_stat(raw.path, raw.size,
                                                               raw.stat ? &*raw.stat : nullptr);
                               }();
        // The size before the push is the position a new item will get. For the paths A, B, A the
        // third entry finds position 0 and overwrites that slot, so the list stays A, B.
        const auto [position, inserted] = index_.try_emplace(item.path(), items_.size());
        if (inserted) {
            items_.push_back(std::move(item));
        } else {
            items_[position->second] = std::move(item);
        }
    }
    visible = items_;
    for (const MediaItem& item : items_) selected.insert(item.path());
}

const MediaItem* PhotoCatalog::item(const std::string& path) const {
    const auto found = index_.find(path);
    // Points into the master list, so it must not be kept longer than the catalog.
    return found == index_.end() ? nullptr : &items_[found->second];
}

void PhotoCatalog::filter(std::optional<int> year, std::optional<int> month, const std::string& kind) {
    visible.clear();
    for (const MediaItem& item : items_) {
        if (kind != "all" && item.is_photo() != (kind == "photos")) continue;
        const auto item_month = item.month();
        if (year && (!item_month || item_month->first != *year)) continue;
        // A month without a year matches in every year: 6 alone keeps June 2021 and June 2023.
        if (month && (!item_month || item_month->second != *month)) continue;
        visible.push_back(item);
    }
    // Only narrows the selection: with A and B chosen and B and C now visible, B stays chosen and
    // C is not added.
    std::unordered_set<std::string> kept;
    for (const MediaItem& item : visible) {
        if (selected.contains(item.path())) kept.insert(item.path());
    }
    selected = std::move(kept);
}

std::vector<MonthGroup> PhotoCatalog::groups(bool newest_first) const {
    std::map<std::pair<int, int>, std::vector<MediaItem>> dated;
    std::vector<MediaItem> undated;
    for (const MediaItem& item : visible) {
        if (const auto key = item.month()) {
            dated[*key].push_back(item);
        } else {
            undated.push_back(item);
        }
    }
    // An undated item sorts as 1 January of year 1, so the undated group runs by path alone.
    constexpr CalendarDate EARLIEST{std::chrono::year{1}, std::chrono::January, std::chrono::day{1}};
    auto sorted = [newest_first, EARLIEST](std::vector<MediaItem> bucket) {
        auto key = [EARLIEST](const MediaItem& item) {
            return std::pair<CalendarDate, const std::string&>(item.file_date().value_or(EARLIEST), item.path());
        };
        std::sort(bucket.begin(), bucket.end(), [&](const MediaItem& a, const MediaItem& b) {
            // Swapping the operands reverses the order and still gives false for equal keys, as
            // std::sort requires; negating the ascending test would not.
            return newest_first ? key(b) < key(a) : key(a) < key(b);
        });
        return bucket;
    };
    std::vector<MonthGroup> result;
    for (auto& [key, bucket] : dated) result.push_back(MonthGroup{key, sorted(std::move(bucket))});
    // The map yields its months oldest first, so a reversal is enough; the undated group is added
    // after it to stay last.
    if (newest_first) std::reverse(result.begin(), result.end());
    if (!undated.empty()) result.push_back(MonthGroup{std::nullopt, sorted(std::move(undated))});
    return result;
}

void PhotoCatalog::toggle(const std::vector<std::string>& paths) {
    std::unordered_set<std::string> visible_paths;
    for (const MediaItem& item : visible) visible_paths.insert(item.path());
    std::vector<std::string> acted;
    std::unordered_set<std::string> seen;
    for (const std::string& path : paths) {
        if (visible_paths.contains(path) && seen.insert(path).second) acted.push_back(path);
    }
    // Decided before the loop changes the selection. With A chosen and B not, both end up chosen,
    // and the same call again clears both.
    const bool all_chosen =
        std::all_of(acted.begin(), acted.end(), [this](const std::string& path) { return selected.contains(path); });
    for (const std::string& path : acted) {
        if (all_chosen) {
            selected.erase(path);
        } else {
            selected.insert(path);
        }
    }
}

void PhotoCatalog::select_all() {
    selected.clear();
    for (const MediaItem& item : visible) selected.insert(item.path());
}

std::vector<TransferItem> PhotoCatalog::transfer_items() const {
    std::vector<TransferItem> result;
    // Walks the visible items because the chosen set has no order of its own.
    for (const MediaItem& item : visible) {
        if (selected.contains(item.path())) result.emplace_back(item.path(), item.size());
    }
    return result;
}

}  // namespace ky::photo_catalog
