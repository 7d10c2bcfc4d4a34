/*
 * Runs the folder walk against a phone scripted in memory and checks which files come out, in what
 * order, and how many requests that took. A test fills the phone's listings, records or request
 * hook, and the fixture then drains a walk through an AFC connection opened on that phone.
 * Successful walks are compared as "path size" strings and failed ones by the text of their
 * ScanError, with the exception kept for a check of its kind. Listings and records are separate
 * tables, so an entry can be listed without having a record, and this is how failed inspections
 * are produced.
 */
#include "media/dcim_walk.h"

#include <gtest/gtest.h>

#include "device/device_faults.h"
#include "tests/media/scripted_phone.h"

namespace ky::dcim_scan {
namespace {

using testing::ScriptedPhone;

// A walk over a scripted phone, through a connection opened on it.
class DcimWalkTest : public ::testing::Test {
protected:
    // The three members depend on each other in this order: the lockdown connection is opened on
    // the phone, and the AFC connection on the lockdown connection. Reordering them would use a
    // pointer before it is set.
    std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
    std::shared_ptr<phone_bridge::LockdownConnection> lockdown = phone->create_using_usbmux({.serial = "SERIAL1"});
    std::shared_ptr<phone_bridge::AfcConnection> afc = phone->AfcService(lockdown);

    std::vector<std::string> walk(const std::string& root = "/DCIM", CancelEvent cancel = nullptr) {
        std::vector<std::string> paths;
        // The walk is lazy and is given the connection itself, so nothing is requested until
        // next() is called, and the connection has to outlive the walk. An empty result from
        // next() marks the end.
        _DcimWalk entries = _walk_dcim(*afc, root, std::move(cancel));
        while (auto entry = entries.next()) paths.push_back(entry->path + " " + std::to_string(entry->size));
        return paths;
    }
    // The failure text of a whole walk, or "" when it succeeds.
    std::string failure(const std::string& root = "/DCIM") {
        // Only ScanError is turned into text. Any other exception leaves this helper and fails the
        // test, so an untranslated device error cannot pass unnoticed.
        try {
            walk(root);
            return "";
        } catch (const ScanError& error) {
            // The exception is kept because its kind cannot be read from the text, and it would be
            // gone once the handler ends. A later walk that succeeds leaves the old value in
            // place.
            last_error = std::current_exception();
            return error.what();
        }
    }
    std::exception_ptr last_error;
};

TEST_F(DcimWalkTest, FilesOfAFolderComeFirstThenSubfoldersGreatestNameFirst) {
    phone->add_file("/DCIM/100APPLE/IMG_0002.JPG", 2);
    phone->add_file("/DCIM/100APPLE/img_0001.jpg", 1);
    phone->add_file("/DCIM/100APPLE/Sub/IMG_0100.HEIC", 100);
    phone->add_file("/DCIM/101APPLE/IMG_0003.MOV", 3);
    phone->add_file("/DCIM/IMG_0001.JPG", 7);
    phone->add_file("/DCIM/notes.txt", 9);
    // A folder may carry a media extension. The phone's record decides what it is, so the walk
    // enters it and does not list it as a video.
    phone->add_folder("/DCIM/clip.mov");
    phone->add_file("/DCIM/clip.mov/inner.mp4", 5);
    phone->records["/DCIM/link.JPG"] = ScriptedPhone::record("S_IFLNK", 10);
    phone->listings["/DCIM"].push_back("link.JPG");
    // The pipe causes no failure because its name is not that of a media file; the same kind of
    // entry with a .JPG name would end the walk.
    phone->records["/DCIM/pipe.txt"] = ScriptedPhone::record("S_IFIFO", 0);
    phone->listings["/DCIM"].push_back("pipe.txt");
    phone->records["/DCIM/linked"] = ScriptedPhone::record("S_IFLNK", 10);
    phone->listings["/DCIM"].push_back("linked");
    phone->listings["/DCIM/linked"] = {"IMG_9999.JPG"};  // a link to a folder is never entered

    // The root's own photo comes first, then the subfolders clip.mov, 101APPLE and 100APPLE, since
    // "c" sorts after "1" and "101" after "100". Sub follows the files of its parent by the same
    // rule.
    const std::vector<std::string> expected = {
        "/DCIM/IMG_0001.JPG 7",          "/DCIM/clip.mov/inner.mp4 5",     "/DCIM/101APPLE/IMG_0003.MOV 3",
        "/DCIM/100APPLE/IMG_0002.JPG 2", "/DCIM/100APPLE/img_0001.jpg 1", "/DCIM/100APPLE/Sub/IMG_0100.HEIC 100"};
    EXPECT_EQ(walk(), expected);
    // The phone looks listings up by the exact path, so the root with a trailing slash needs its
    // own entry. The resulting paths must still be the same, without a double slash.
    phone->listings["/DCIM/"] = phone->listings["/DCIM"];
    EXPECT_EQ(walk("/DCIM/"), expected);
    // Every entry is inspected, whatever its name; nothing behind the link is read.
    EXPECT_EQ(phone->count("stat"), 2 * 14);
    // The five listings per walk are /DCIM, clip.mov, 101APPLE, 100APPLE and Sub. The 14 records
    // are the root's 8 entries, 3 in 100APPLE and one each in Sub, 101APPLE and clip.mov; the root
    // itself is not inspected.
    EXPECT_EQ(phone->count("listdir"), 2 * 5);
}

TEST_F(DcimWalkTest, TheRootFolderJoinsWithoutADoubleSlash) {
    // The dot entries have no record here, so the walk would fail with "Object not found" if it
    // inspected them instead of dropping them.
    phone->listings["/"] = {".", "..", "100APPLE"};
    phone->records["/100APPLE"] = ScriptedPhone::record("S_IFDIR");
    phone->listings["/100APPLE"] = {"IMG_0001.JPG"};
    phone->records["/100APPLE/IMG_0001.JPG"] = ScriptedPhone::record("S_IFREG", 4);
    EXPECT_EQ(walk("/"), (std::vector<std::string>{"/100APPLE/IMG_0001.JPG 4"}));
}

TEST_F(DcimWalkTest, WhatThePhoneReturnsIsCheckedBeforeUse) {
    const std::string not_read = "Could not read /DCIM. Keep the iPhone unlocked and connected, then scan again. Details: ";
    const std::string not_inspected =
        "Could not inspect /DCIM/IMG_0001.JPG. Keep the iPhone connected and scan again. Details: ";
    const std::string bad_size = "Invalid file size for /DCIM/IMG_0001.JPG. Please scan again before transferring.";
    struct Case {
        std::vector<std::string> listing;
        std::optional<device_link::afc_file_info> record;  // of /DCIM/IMG_0001.JPG; none: no record
        std::string text;                                  // "" when the walk succeeds
    };
    using R = ScriptedPhone;
    // The byte string needs its explicit length of 7, since a plain literal would end at the zero
    // byte and leave just "a". A size of 0 is valid, while -1 and a missing size are not. The link
    // with size -1 passes because links are skipped before the size is looked at.
    const std::vector<Case> cases = {
        {{".", ".."}, std::nullopt, ""},
        {{"IMG_0001.JPG", "IMG_0001.JPG"}, R::record("S_IFREG"), not_read + "the phone returned duplicate directory entries"},
        {{"a/b.JPG"}, std::nullopt, not_read + "the phone returned an unsafe or invalid filename"},
        {{"a\\b.JPG"}, std::nullopt, not_read + "the phone returned an unsafe or invalid filename"},
        {{std::string("a\0b.JPG", 7)}, std::nullopt, not_read + "the phone returned an unsafe or invalid filename"},
        {{""}, std::nullopt, not_read + "the phone returned an unsafe or invalid filename"},
        {{"IMG_0001.JPG"}, R::record(""), not_inspected + "the phone returned invalid file details"},
        {{"IMG_0001.JPG"}, std::nullopt, not_inspected + "Object not found"},
        {{"IMG_0001.JPG"}, R::record("S_IFCHR"),
         "Unexpected file type for /DCIM/IMG_0001.JPG. Please reconnect the iPhone and scan again."},
        {{"IMG_0001.JPG"}, R::record("S_IFREG", -1), bad_size},
        {{"IMG_0001.JPG"}, R::record("S_IFREG", std::nullopt), bad_size},
        {{"IMG_0001.JPG"}, R::record("S_IFREG", 0), ""},
        {{"IMG_0001.JPG"}, R::record("S_IFLNK", -1), ""},
    };
    for (const Case& c : cases) {
        phone->listings["/DCIM"] = c.listing;
        // The records are cleared so that a case without one really meets a missing object and not
        // the record left by the case before it.
        phone->records.clear();
        if (c.record) phone->records["/DCIM/IMG_0001.JPG"] = *c.record;
        EXPECT_EQ(failure(), c.text) << c.text;
    }
}

TEST_F(DcimWalkTest, DeviceFailuresKeepTheirTextAndKind) {
    // Only the photo gets a record below, so notes.txt is listed but cannot be inspected.
    phone->listings["/DCIM"] = {"notes.txt", "IMG_0001.JPG"};
    phone->records["/DCIM/IMG_0001.JPG"] = ScriptedPhone::record("S_IFREG", 1);
    // A failed inspection of a file that is no media still ends the walk.
    EXPECT_EQ(failure(), "Could not inspect /DCIM/notes.txt. Keep the iPhone connected and scan again. Details: "
                         "Object not found");
    // The hook sees each request by its operation name and fails listings only, which breaks the
    // walk at the root before any entry is inspected.
    phone->on_request = [](const std::string& operation, const std::string&) {
        if (operation == "listdir") throw device_link::NativeDeviceError("The connection to your iPhone closed.", {}, "lost");
    };
    EXPECT_EQ(failure(), "Could not read /DCIM. Keep the iPhone unlocked and connected, then scan again. Details: "
                         "The connection to your iPhone closed.");
    // The walk replaces the device error with a ScanError of its own wording, yet the kind "lost"
    // given to the original must still be found through it.
    EXPECT_EQ(device_faults::classify(last_error), "lost");
}

// A phone that never took a photo has no /DCIM: that is an empty library, not a failure. A folder
// below it that goes missing during the walk still fails it.
class ReviewDeviceDcimWalk : public DcimWalkTest {};

TEST_F(ReviewDeviceDcimWalk, MissingRootIsEmptyAndAMissingSubfolderStillFails) {
    EXPECT_EQ(walk(), std::vector<std::string>{});
    EXPECT_EQ(failure(), "");

    // The subfolder has a record but no listing of its own: inspecting it works and reading it
    // fails. The missing object is forgiven for the root alone.
    phone->listings["/DCIM"] = {"100APPLE"};
    phone->records["/DCIM/100APPLE"] = ScriptedPhone::record("S_IFDIR", 0);
    EXPECT_EQ(failure(),
              "Could not read /DCIM/100APPLE. Keep the iPhone unlocked and connected, then scan again. "
              "Details: Object not found");
}

TEST_F(DcimWalkTest, EachEntryReachesTheCallerBeforeTheNextRequestAndCancelStopsIt) {
    for (int i = 1; i <= 3; ++i) phone->add_file("/DCIM/100APPLE/IMG_000" + std::to_string(i) + ".JPG");
    auto cancel = std::make_shared<Event>();
    // Here the fourth argument is true, and the entry's stat is compared with the phone's full
    // record below; the fixture's walk() leaves that argument out.
    _DcimWalk entries = _walk_dcim(*afc, "/DCIM", cancel, true);
    EXPECT_EQ(phone->count("listdir") + phone->count("stat"), 0);  // nothing asked before the first next()
    const auto first = entries.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/DCIM/100APPLE/IMG_0001.JPG");
    EXPECT_EQ(first->stat, phone->records["/DCIM/100APPLE/IMG_0001.JPG"]);
    const int requests = phone->count("listdir") + phone->count("stat");
    EXPECT_EQ(requests, 4);  // the root listing, the folder record and listing, the first file record
    cancel->set();
    // The event is set between two entries, so the cancel has to be noticed before another request
    // is sent; the unchanged count on the next line proves it.
    EXPECT_THROW(entries.next(), ScanCancelled);
    EXPECT_EQ(phone->count("listdir") + phone->count("stat"), requests);
}

// The text file counts towards the total but is neither photo nor video, so the total of 3 exceeds
// 1 + 1.
TEST(SummarizeCounts, CountsPhotosAndVideosByExtension) {
    EXPECT_EQ(summarize_counts({{"/DCIM/IMG_0001.HEIC", 1}, {"/DCIM/IMG_0002.MOV", 2}, {"/DCIM/notes.txt", 3}}),
              (ScanCounts{3, 1, 1}));
}

}  // namespace
}  // namespace ky::dcim_scan
