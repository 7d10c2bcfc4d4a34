/*
 * Exercises a real LightboxLoader with a FakePhone installed as the phone backend, so the loads
 * from the phone need no device. A test sends a request with a token; the loader answers from its
 * own thread through the callback, which appends a Result under the mutex and wakes the waiting
 * test. Tests wait by the number of results so far, then look at the image, the text, the phone's
 * connect count and the preview folders on disk. Hooks on the fake phone block a request at a
 * known operation, which turns races between requests, cancels and stops into fixed orders. A test
 * that checks that something was not reported first stops the loader and waits for its thread to
 * end.
 */
#include "previews/lightbox_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/event.h"
#include "core/thread.h"
#include "device/phone_bridge.h"
#include "tests/previews/picture_fixtures.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_phone.h"
#include "tests/support/temp_dir.h"

namespace ky::lightbox {
namespace {

namespace fs = std::filesystem;
using ky::testing::FakePhone;

constexpr const char* SERIAL = "SERIAL1";

// The sentence is passed without its full stop because the text after it starts with one. A
// sentence that kept its stop would give "..", the very thing other tests here search the error
// for.
std::string wrapped(const std::string& sentence_without_stop) {
    return "Could not preview this photo: " + sentence_without_stop +
           ". You can retry after checking the connection, or save the original.";
}

// One call of the callback. The thread name is taken inside the callback, so it tells which thread
// delivered the result, not which one asked.
struct Result {
    PreviewToken token;
    std::shared_ptr<const imaging::Image> image;
    std::optional<std::string> error;
    std::string thread;
};

// A loader on a fake phone, with the temporary directory of the test and what the callback saw.
class LightboxLoaderTest : public ::testing::Test {
  protected:
    // TMPDIR already names this folder, since members are set up before the constructor body runs,
    // but the folder itself has to be made before a photo is copied into it. Picture D is the one
    // larger than the preview size; the others are small, so a test can tell them apart by their
    // dimensions.
    LightboxLoaderTest() {
        fs::create_directory(tmp_dir());
        phone->add_device({.serial = SERIAL});
        for (const auto& [name, w, h] : std::vector<std::tuple<std::string, int, int>>{
                 {"A", 320, 240}, {"B", 200, 100}, {"C", 100, 200}, {"D", 2000, 1000}})
            add_photo("/DCIM/100APPLE/IMG_" + name + ".JPG", ky::testing::jpeg_picture(w, h));
    }

    // Records the byte count along with the file, because a request carries the size the scan
    // found and ask() takes it from here.
    void add_photo(const std::string& remote, const std::string& bytes) {
        phone->add_file(SERIAL, remote, bytes);
        sizes[remote] = static_cast<std::int64_t>(bytes.size());
    }

    // Asks for a phone photo by its letter.
    void ask(PreviewToken token, const std::string& letter) {
        const std::string remote = "/DCIM/100APPLE/IMG_" + letter + ".JPG";
        loader.request(token, SERIAL, "USB", remote, sizes.at(remote));
    }

    std::string local_file(const std::string& name, const std::string& bytes) {
        const fs::path path = dir / name;
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before the path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path tmp_dir() const { return dir / "tmp"; }

    // The list is read from disk at each call, so a test can call it during a copy, from the
    // phone's hook, and again after the result.
    std::vector<std::string> preview_folders() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp_dir()))
            if (entry.path().filename().string().starts_with("kestrelyn-preview-"))
                found.push_back(entry.path());
        return found;
    }

    // The count is the total since the fixture began, starting at 1, not the number of new
    // results: wait_for(2) returns the second result even if a third has arrived. There is no time
    // limit, so a result that never comes hangs the test instead of failing it.
    Result wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return results.size() >= count; });
        return results[count - 1];
    }

    // Copies under the lock, as the loader's thread may still be appending. The list is final only
    // once the loader has ended.
    std::vector<PreviewToken> tokens() {
        std::lock_guard lock(mutex);
        std::vector<PreviewToken> made;
        for (const auto& result : results) made.push_back(result.token);
        return made;
    }

    // Holds the phone's next request of `operation` until released.
    void hold(const std::string& operation) {
        phone->set_hook([this, operation](const std::string& op, const std::string&) {
            // Once held is set, further requests pass straight through, so just the first matching
            // one blocks. A second load of the same kind can then run without another release.
            if (op != operation || held.is_set()) return;
            held.set();
            release.wait();
        });
    }

    ky::testing::TempDir dir;
    ky::testing::ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").c_str()};
    std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>();
    phone_bridge::ScopedBackend backend{phone};
    std::map<std::string, std::int64_t> sizes;
    // held tells the test that the phone request has been reached; release lets that request go
    // on.
    Event held, release;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Result> results;
    // Declared last, so it is built after and destroyed before the mutex, the condition variable
    // and the results that its callback uses from another thread.
    LightboxLoader loader{[this](PreviewToken token, std::shared_ptr<const imaging::Image> image,
                                 std::optional<std::string> error) {
        std::lock_guard lock(mutex);
        results.push_back({token, std::move(image), std::move(error), current_thread_name()});
        changed.notify_all();
    }};

    // The release comes first: a test that ended early may have left the loader's thread blocked
    // in the phone's hook, and stop() would then wait for a thread that cannot end. Waiting here
    // also keeps the callback from running on members that are already gone.
    ~LightboxLoaderTest() override {
        release.set();
        loader.stop();
        EXPECT_TRUE(loader.wait_ended(30));
    }
};

TEST_F(LightboxLoaderTest, CopiesThePhotoFromThePhoneIntoAFolderThatGoesAway) {
    phone->set_hook([this](const std::string& op, const std::string&) {
        if (op != "fread" || held.is_set()) return;
        // The copy is being made inside a private folder of the test's temporary directory.
        const auto folders = preview_folders();
        // A failed ASSERT here leaves just the hook, not the test. That is why held is set on the
        // last line: the later check of held proves that the folder checks ran through to the end.
        ASSERT_EQ(folders.size(), 1u);
        struct stat info {};
        ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
        // The mask removes the file type bits from st_mode, leaving the permissions: all rights
        // for the owner, none for the group and others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        held.set();
    });
    ask(1, "D");
    const Result result = wait_for(1);
    ASSERT_TRUE(result.image) << result.error.value_or("");
    EXPECT_EQ(result.thread, "library-light-box");
    // 2000 x 1000 is brought down to a longest side of 1600, a factor of 0.8, which makes the
    // height 800.
    EXPECT_EQ(result.image->width, 1600);
    EXPECT_EQ(result.image->height, 800);
    EXPECT_TRUE(held.is_set());
    // Looked at as soon as the result is in, so the folder has to be removed before the callback
    // is called, not some time after.
    EXPECT_TRUE(preview_folders().empty());
}

TEST_F(LightboxLoaderTest, TwoQuickRequestsServeOnlyTheSecond) {
    hold("fopen");
    ask(1, "A");
    // Makes sure the first request is already at the phone. Without this wait the second could
    // replace it before it began, and the test would no longer cover a load under way.
    held.wait();
    ask(2, "B");
    // The fake phone's request is not interrupted by the session's cancellation: let it go on.
    release.set();
    const Result result = wait_for(1);
    EXPECT_EQ(result.token, 2);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(result.image->width, 200);
    // Ending the thread makes the token list final; a late answer to token 1 would otherwise
    // arrive unseen after the comparison.
    loader.stop();
    ASSERT_TRUE(loader.wait_ended(30));
    EXPECT_EQ(tokens(), std::vector<PreviewToken>{2});
    EXPECT_TRUE(preview_folders().empty());
}

TEST_F(LightboxLoaderTest, TheSamePhotoWithANewTokenComesFromTheCache) {
    ask(1, "A");
    const Result first = wait_for(1);
    ASSERT_TRUE(first.image);
    ask(2, "A");
    const Result second = wait_for(2);
    EXPECT_EQ(second.token, 2);
    // Compares pointers, not pixels: the cache hands out the same decoded image again.
    EXPECT_EQ(second.image, first.image);
    EXPECT_EQ(phone->request_count("connect"), 1);
}

// One request and its expected answer. The size is the one claimed in the request and need not
// match the local file. A missing device id and an empty one are separate cases that must give the
// same text.
struct FailureCase {
    std::string name;
    std::string remote;
    std::int64_t size;
    bool local_jpeg;  // a decodable local copy named like the phone file is given
    std::optional<std::string> device_id;
    std::optional<std::string> error;  // nothing: an image
};

// GoogleTest finds this by name and uses it to print the parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class LightboxLoaderRequests : public LightboxLoaderTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LightboxLoaderRequests, FailsWithItsOwnTextJoinedOnce) {
    const FailureCase& c = GetParam();
    std::optional<std::string> local;
    // The copy is a small 40 x 30 JPEG whatever size the case claims, so the size limit can be
    // tested without a huge file.
    if (c.local_jpeg) local = local_file(fs::path(c.remote).filename(), ky::testing::jpeg_picture(40, 30));
    loader.request(1, c.device_id, "USB", c.remote, c.size, local);
    const Result result = wait_for(1);
    if (c.error) {
        EXPECT_FALSE(result.image);
        EXPECT_EQ(result.error, c.error);
    } else {
        ASSERT_TRUE(result.image) << result.error.value_or("");
        EXPECT_FALSE(result.error);
    }
    // None of these reaches the phone.
    EXPECT_EQ(phone->request_count("connect"), 0);
}

// The limit is 64 * 1024 * 1024 = 67108864 bytes and is itself allowed; 67108865 and -1 are
// refused. The refused cases for size and type have a good local copy as well, which shows that
// both checks come before the copy is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, LightboxLoaderRequests,
    ::testing::Values(
        FailureCase{"largest_size_passes", "/DCIM/100APPLE/IMG_9.JPG", 67108864, true, SERIAL, std::nullopt},
        FailureCase{
            "one_byte_more_is_too_large", "/DCIM/100APPLE/IMG_9.JPG", 67108865, true, SERIAL,
            wrapped(
                "This photo is too large for a quick preview (64 MB limit). Save it to view it on your PC")},
        FailureCase{
            "negative_size_is_too_large", "/DCIM/100APPLE/IMG_9.JPG", -1, true, SERIAL,
            wrapped(
                "This photo is too large for a quick preview (64 MB limit). Save it to view it on your PC")},
        FailureCase{
            "video_is_refused_before_the_local_copy", "/DCIM/100APPLE/IMG_9.MOV", 10, true, SERIAL,
            wrapped("Previews support JPEG, PNG and HEIC photos. Save videos and other formats to view "
                    "them on your PC")},
        FailureCase{"local_copy_of_another_size_is_used", "/DCIM/100APPLE/IMG_9.JPG", 5, true, std::nullopt,
                    std::nullopt},
        FailureCase{"no_copy_and_no_device", "/DCIM/100APPLE/IMG_9.JPG", 5, false, std::nullopt,
                    wrapped("Reconnect your device and scan again to preview this photo")},
        FailureCase{"no_copy_and_an_empty_device_id", "/DCIM/100APPLE/IMG_9.JPG", 5, false, "",
                    wrapped("Reconnect your device and scan again to preview this photo")}),
    ky::testing::CaseName());

// A local copy that was given settles the request: the phone has the same photo in good order
// here, yet the connect count must stay at 0.
TEST_F(LightboxLoaderTest, ALocalCopyThatDoesNotDecodeFailsWithoutTryingThePhone) {
    const std::string local = local_file("IMG_A.JPG", "not a picture at all");
    loader.request(1, SERIAL, "USB", "/DCIM/100APPLE/IMG_A.JPG", sizes.at("/DCIM/100APPLE/IMG_A.JPG"), local);
    const Result result = wait_for(1);
    EXPECT_FALSE(result.image);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("Could not preview this photo: ")) << *result.error;
    // The reason inside the text may end with its own full stop; it must not be doubled by the
    // sentence that follows.
    EXPECT_EQ(result.error->find(".."), std::string::npos) << *result.error;
    EXPECT_EQ(phone->request_count("connect"), 0);
}

TEST_F(LightboxLoaderTest, ACopyThatFailsIsReportedAndLeavesNoFolder) {
    // The phone file no longer has the scanned size.
    loader.request(1, SERIAL, "USB", "/DCIM/100APPLE/IMG_A.JPG", sizes.at("/DCIM/100APPLE/IMG_A.JPG") + 1);
    const Result result = wait_for(1);
    EXPECT_FALSE(result.image);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("Could not preview this photo: ")) << *result.error;
    EXPECT_TRUE(
        result.error->ends_with(". You can retry after checking the connection, or save the original."));
    EXPECT_EQ(result.error->find(".."), std::string::npos) << *result.error;
    EXPECT_TRUE(preview_folders().empty());
}

TEST_F(LightboxLoaderTest, AFourthPhotoEvictsTheLeastRecentlyUsed) {
    // Each step: the photo asked for, and whether it had to be loaded from the phone.
    const std::vector<std::pair<std::string, bool>> steps = {
        {"A", true},  {"B", true},
        {"C", true},  {"A", false},  // A becomes the most recent: B is now the oldest
        {"D", true},                 // evicts B
        {"A", false}, {"C", false},
        {"D", false}, {"B", true},  // evicts A, the oldest after C and D were used
        {"A", true}};
    // Counts the loads expected so far and is compared after each step, so a wrong hit or miss is
    // reported at the step where it happens. The ten steps come to six loads: A, B, C, D, then B
    // and A again after their evictions.
    int loads = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Tokens run from 1 with the steps, and each step waits for its own result before the
        // next, so the order of use in the cache is exactly the order of the list.
        ask(static_cast<PreviewToken>(i + 1), steps[i].first);
        ASSERT_TRUE(wait_for(i + 1).image);
        loads += steps[i].second ? 1 : 0;
        EXPECT_EQ(phone->request_count("connect"), loads) << "step " << i + 1 << ": " << steps[i].first;
    }
}

TEST_F(LightboxLoaderTest, CancelKeepsOrClearsTheCache) {
    ask(1, "A");
    const auto first = wait_for(1).image;
    // Cancelling without clearing leaves the decoded image in the cache, so the next request needs
    // no second connect.
    loader.cancel(false);
    ask(2, "A");
    EXPECT_EQ(wait_for(2).image, first);
    EXPECT_EQ(phone->request_count("connect"), 1);
    loader.cancel(true);
    ask(3, "A");
    const auto reloaded = wait_for(3).image;
    ASSERT_TRUE(reloaded);
    // The test still holds the first image, so its memory cannot be reused and a different pointer
    // really means a newly decoded image.
    EXPECT_NE(reloaded, first);
    EXPECT_EQ(phone->request_count("connect"), 2);
}

TEST_F(LightboxLoaderTest, AResultAfterCancelIsDroppedAndNotCached) {
    hold("fread");
    ask(1, "A");
    held.wait();
    // Cancelled while the read is still blocked, and released afterwards, so the first load can
    // finish only after it was cancelled.
    loader.cancel(false);
    release.set();
    ask(2, "A");
    const Result result = wait_for(1);
    EXPECT_EQ(result.token, 2);
    ASSERT_TRUE(result.image);
    // The second request asks for the same photo and still has to connect. One connect here would
    // mean that the cancelled load had filled the cache.
    EXPECT_EQ(phone->request_count("connect"), 2);
    loader.stop();
    ASSERT_TRUE(loader.wait_ended(30));
    EXPECT_EQ(tokens(), std::vector<PreviewToken>{2});
    EXPECT_TRUE(preview_folders().empty());
}

TEST_F(LightboxLoaderTest, StopWhileWaitingEndsTheThreadAndLaterRequestsDoNothing) {
    ask(1, "A");
    // Lets the thread answer and go back to waiting, so stop() has to wake an idle thread.
    wait_for(1);
    loader.stop();
    EXPECT_TRUE(loader.wait_ended(30));
    ask(2, "B");
    EXPECT_EQ(tokens(), std::vector<PreviewToken>{1});

    // A loader that was stopped before its first request has no thread, and the request after the
    // stop must not start one.
    LightboxLoader unused(
        [](PreviewToken, std::shared_ptr<const imaging::Image>, std::optional<std::string>) {});
    unused.stop();
    unused.request(1, SERIAL, "USB", "/DCIM/100APPLE/IMG_A.JPG", 10);
    EXPECT_FALSE(unused.started());
}

}  // namespace
}  // namespace ky::lightbox
