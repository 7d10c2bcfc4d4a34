/*
 * Checks the catalog that holds scanned items, the visible part of them and the chosen paths.
 * filter() rebuilds the visible list and drops hidden paths from the selection, while toggle() and
 * select_all() work on what is visible. groups() sorts the visible items by month for display, and
 * transfer_items() returns the chosen ones in entry order. Most tests start from the same
 * seven-item library, whose items are all visible and chosen at first.
 */
#include "media/photo_catalog.h"

#include <gtest/gtest.h>

namespace ky::photo_catalog {
namespace {

CalendarDate ymd(int y, unsigned m, unsigned d) {
    return CalendarDate{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// The date is set directly and not read from the path, so a name without a date, such as
// IMG_0003.HEIC, can still be placed in a month.
MediaItem dated(const std::string& path, std::int64_t size, CalendarDate date) {
    return MediaItem(path, size, date, "Filename");
}

std::vector<std::string> paths_of(const std::vector<MediaItem>& items) {
    std::vector<std::string> paths;
    for (const MediaItem& item : items) paths.push_back(item.path());
    return paths;
}

// An undated group has an empty key, which the expected lists write as std::nullopt.
std::vector<MonthKey> keys_of(const std::vector<MonthGroup>& groups) {
    std::vector<MonthKey> keys;
    for (const MonthGroup& group : groups) keys.push_back(group.key);
    return keys;
}

// A small library: two photos and a video dated by name in 2024, a photo of February 2023, a
// .gif (neither photo nor video) and two undated videos.
std::vector<CatalogEntry> library() {
    // The entries are deliberately in neither path nor date order, so entry order can be told
    // apart from a sorted one.
    return {
        dated("/DCIM/100APPLE/IMG_0003.HEIC", 300, ymd(2024, 3, 9)),
        dated("/DCIM/100APPLE/IMG_0001.JPG", 100, ymd(2024, 1, 5)),
        dated("/DCIM/100APPLE/IMG_0002.MOV", 200, ymd(2024, 1, 5)),
        dated("/DCIM/100APPLE/IMG_0009.PNG", 900, ymd(2023, 2, 14)),
        MediaItem("/DCIM/a.MOV", 10),
        MediaItem("/DCIM/b.MOV", 20),
        dated("/DCIM/100APPLE/anim.gif", 50, ymd(2024, 2, 1)),
    };
}

TEST(PhotoCatalog, NewCatalogShowsAndChoosesEveryItemInEntryOrder) {
    const PhotoCatalog catalog(library());
    EXPECT_EQ(catalog.visible, catalog.items());
    EXPECT_EQ(catalog.selected.size(), 7u);
    const std::vector<TransferItem> expected = {
        {"/DCIM/100APPLE/IMG_0003.HEIC", 300}, {"/DCIM/100APPLE/IMG_0001.JPG", 100},
        {"/DCIM/100APPLE/IMG_0002.MOV", 200},  {"/DCIM/100APPLE/IMG_0009.PNG", 900},
        {"/DCIM/a.MOV", 10},                   {"/DCIM/b.MOV", 20},
        {"/DCIM/100APPLE/anim.gif", 50}};
    EXPECT_EQ(catalog.transfer_items(), expected);
    EXPECT_TRUE(PhotoCatalog().visible.empty());
    EXPECT_TRUE(PhotoCatalog().groups().empty());
}

TEST(PhotoCatalog, LaterEntryReplacesTheItemAndKeepsItsPlace) {
    const FileInfo stat = {{"st_mtime", std::int64_t{1700000000}}};
    // The third entry repeats the path of the first. The catalog ends with three items, not four,
    // and p.JPG stays at index 0 with its new size of 10.
    const PhotoCatalog catalog({
        dated("/DCIM/p.JPG", 1, ymd(2020, 1, 1)),
        MediaItem("/DCIM/q.JPG", 2),
        StatEntry{"/DCIM/p.JPG", 10, std::nullopt},
        StatEntry{"/DCIM/IMG_20240229_1.JPG", 3, stat},
    });
    ASSERT_EQ(catalog.items().size(), 3u);
    // The replacement is complete: the later entry has no stat and no date in its name, so the old
    // date of 1 January 2020 is gone as well.
    EXPECT_EQ(catalog.items()[0], MediaItem("/DCIM/p.JPG", 10));
    EXPECT_EQ(*catalog.item("/DCIM/p.JPG"), MediaItem("/DCIM/p.JPG", 10));
    EXPECT_EQ(catalog.items()[2].file_date(), ymd(2024, 2, 29));  // the name beats the stat
    EXPECT_EQ(catalog.item("/DCIM/missing.JPG"), nullptr);
}

TEST(PhotoCatalog, GroupsNewestAndOldestFirstWithUndatedLast) {
    PhotoCatalog catalog(library());
    // Leaves IMG_0002.MOV in January 2024, anim.gif in February 2024 and the two undated videos.
    catalog.filter(std::nullopt, std::nullopt, "videos");  // everything that is not a photo
    const auto newest = catalog.groups(true);
    const std::vector<MonthKey> newest_keys = {std::pair(2024, 2), std::pair(2024, 1), std::nullopt};
    EXPECT_EQ(keys_of(newest), newest_keys);
    // The undated group stays last in both directions, but the paths inside it follow the chosen
    // direction: b before a here, a before b when oldest come first.
    EXPECT_EQ(paths_of(newest.back().items), (std::vector<std::string>{"/DCIM/b.MOV", "/DCIM/a.MOV"}));

    const auto oldest = catalog.groups(false);
    const std::vector<MonthKey> oldest_keys = {std::pair(2024, 1), std::pair(2024, 2), std::nullopt};
    EXPECT_EQ(keys_of(oldest), oldest_keys);
    EXPECT_EQ(paths_of(oldest.back().items), (std::vector<std::string>{"/DCIM/a.MOV", "/DCIM/b.MOV"}));

    // Without arguments the filter is lifted and all seven items are visible again.
    catalog.filter();
    const std::vector<MonthKey> all_keys = {std::pair(2024, 3), std::pair(2024, 2), std::pair(2024, 1),
                                            std::pair(2023, 2), std::nullopt};
    // Without an argument the groups come newest first.
    EXPECT_EQ(keys_of(catalog.groups()), all_keys);
    // Two items of one day: by path, descending when newest first.
    EXPECT_EQ(paths_of(catalog.groups(true)[2].items),
              (std::vector<std::string>{"/DCIM/100APPLE/IMG_0002.MOV", "/DCIM/100APPLE/IMG_0001.JPG"}));
    EXPECT_EQ(paths_of(catalog.groups(false)[1].items),
              (std::vector<std::string>{"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.MOV"}));
}

TEST(PhotoCatalog, GroupsOrderByDateThenByCodePoint) {
    PhotoCatalog catalog({
        dated("/DCIM/x/IMG_b.JPG", 1, ymd(2024, 3, 1)),
        dated("/DCIM/x/IMG_é.JPG", 1, ymd(2024, 3, 1)),
        dated("/DCIM/x/IMG_a.JPG", 1, ymd(2024, 3, 20)),
        dated("/DCIM/x/IMG_B.JPG", 1, ymd(2024, 3, 1)),
    });
    // The date decides first, so IMG_a of 20 March comes last. The other three share 1 March and
    // go by code point: B is 0x42, b is 0x62 and é is 0xE9.
    EXPECT_EQ(paths_of(catalog.groups(false)[0].items),
              (std::vector<std::string>{"/DCIM/x/IMG_B.JPG", "/DCIM/x/IMG_b.JPG", "/DCIM/x/IMG_é.JPG",
                                        "/DCIM/x/IMG_a.JPG"}));
}

TEST(PhotoCatalog, FiltersNeverStackAndNeverPassUndatedItemsByDate) {
    PhotoCatalog catalog(library());
    struct Case {
        std::optional<int> year, month;
        std::string kind;
        std::vector<std::string> visible;
    };
    // One catalog serves all the cases in turn. IMG_0009.PNG, hidden by the first case, is back in
    // the second, which shows that each filter starts from all the items. The visible lists keep
    // entry order.
    const std::vector<Case> cases = {
        {2024, std::nullopt, "all",
         {"/DCIM/100APPLE/IMG_0003.HEIC", "/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.MOV",
          "/DCIM/100APPLE/anim.gif"}},
        {std::nullopt, 2, "all", {"/DCIM/100APPLE/IMG_0009.PNG", "/DCIM/100APPLE/anim.gif"}},
        {2024, 1, "photos", {"/DCIM/100APPLE/IMG_0001.JPG"}},
        {std::nullopt, std::nullopt, "photos",
         {"/DCIM/100APPLE/IMG_0003.HEIC", "/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0009.PNG"}},
        // Every kind but "photos" keeps the items that are not photos, the .gif among them.
        {std::nullopt, std::nullopt, "videos",
         {"/DCIM/100APPLE/IMG_0002.MOV", "/DCIM/a.MOV", "/DCIM/b.MOV", "/DCIM/100APPLE/anim.gif"}},
        {1999, std::nullopt, "all", {}},
    };
    for (const Case& c : cases) {
        catalog.filter(c.year, c.month, c.kind);
        EXPECT_EQ(paths_of(catalog.visible), c.visible) << c.kind << " " << c.year.value_or(0);
    }
}

TEST(PhotoCatalog, HiddenItemsLeaveTheSelectionAndComeBackUnchosen) {
    PhotoCatalog catalog(library());
    catalog.filter(std::nullopt, std::nullopt, "photos");
    // The filter itself cut the selection from seven paths to the three photos.
    EXPECT_EQ(catalog.selected.size(), 3u);
    catalog.filter();
    EXPECT_EQ(catalog.visible.size(), 7u);
    EXPECT_EQ(catalog.selected, (std::unordered_set<std::string>{"/DCIM/100APPLE/IMG_0003.HEIC",
                                                                  "/DCIM/100APPLE/IMG_0001.JPG",
                                                                  "/DCIM/100APPLE/IMG_0009.PNG"}));
    // select_all chooses only what is visible; transfer_items lists only what is visible.
    catalog.filter(2024, std::nullopt, "all");
    catalog.select_all();
    // Narrowing to January also drops IMG_0003.HEIC and anim.gif, which select_all had just
    // chosen.
    catalog.filter(2024, 1, "all");
    EXPECT_EQ(catalog.transfer_items(), (std::vector<TransferItem>{{"/DCIM/100APPLE/IMG_0001.JPG", 100},
                                                                   {"/DCIM/100APPLE/IMG_0002.MOV", 200}}));
}

TEST(PhotoCatalog, ToggleChoosesAPartlyChosenGroupThenClearsIt) {
    PhotoCatalog catalog(library());
    // The first path is listed twice on purpose: a repeated path must not be switched back within
    // the same call.
    const std::vector<std::string> january = {"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.MOV",
                                              "/DCIM/100APPLE/IMG_0001.JPG"};
    // A new catalog starts with all items chosen, so the selection is emptied to begin from a
    // known state.
    catalog.selected.clear();
    catalog.toggle({"/DCIM/100APPLE/IMG_0002.MOV"});
    catalog.toggle(january);  // partly chosen: choose all
    EXPECT_EQ(catalog.selected, (std::unordered_set<std::string>{"/DCIM/100APPLE/IMG_0001.JPG",
                                                                  "/DCIM/100APPLE/IMG_0002.MOV"}));
    catalog.toggle(january);  // all chosen: clear
    EXPECT_TRUE(catalog.selected.empty());

    // Hidden paths, unknown paths and no paths change nothing.
    catalog.select_all();
    catalog.filter(std::nullopt, std::nullopt, "photos");
    // A copy, because toggle works on the selection itself.
    const auto before = catalog.selected;
    // a.MOV is in the catalog but hidden by the photo filter, and the other path does not exist in
    // it.
    catalog.toggle({"/DCIM/a.MOV", "/DCIM/nowhere.JPG"});
    catalog.toggle({});
    EXPECT_EQ(catalog.selected, before);
}

TEST(PhotoCatalog, TransferItemsKeepCatalogOrderNotGroupOrder) {
    PhotoCatalog catalog(library());
    // All four paths are chosen at the start, so one toggle clears them and leaves three.
    catalog.toggle({"/DCIM/a.MOV", "/DCIM/b.MOV", "/DCIM/100APPLE/anim.gif", "/DCIM/100APPLE/IMG_0009.PNG"});
    // March, then January by ascending path, is neither group order: newest first would put
    // IMG_0002 before IMG_0001, and oldest first would put IMG_0003 last.
    EXPECT_EQ(catalog.transfer_items(), (std::vector<TransferItem>{{"/DCIM/100APPLE/IMG_0003.HEIC", 300},
                                                                   {"/DCIM/100APPLE/IMG_0001.JPG", 100},
                                                                   {"/DCIM/100APPLE/IMG_0002.MOV", 200}}));
}

}  // namespace
}  // namespace ky::photo_catalog
