/*
 * Checks that the loader works through requests on its own thread, one at a time, with a single
 * slot for the next path. The fixture records what is loaded and what is reported, and can hold
 * the first load at a known point. A typical case requests a path, waits for `entered`, changes
 * the slot or stops the loader, then sets `release` and compares the two records.
 */
#include "previews/thumbnail_loader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/event.h"
#include "core/thread.h"
#include "tests/previews/picture_fixtures.h"
#include "tests/support/temp_dir.h"

namespace ky::thumbnails {
namespace {

struct Reported {
    std::string path;
    std::shared_ptr<const imaging::Image> image;
    std::string thread;
};

// What the callback saw, and a load that can be held while requests arrive.
class ThumbnailLoaderTest : public ::testing::Test {
  protected:
    ThumbnailCallback callback() {
        return [this](const std::string& path, std::shared_ptr<const imaging::Image> image) {
            std::lock_guard lock(mutex);
            // The thread name is read here, inside the callback, so it names the thread that
            // reports and not the one that made the request.
            reported.push_back({path, std::move(image), current_thread_name()});
            changed.notify_all();
        };
    }

    // Records every path loaded; the first one waits for `release`.
    ThumbnailLoad held_load() {
        return [this](const std::string& path) -> std::shared_ptr<const imaging::Image> {
            {
                // The lock ends with this block, before the wait below; held any longer, it would
                // block a test that reads the reports during the load.
                std::lock_guard lock(mutex);
                loaded.push_back(path);
            }
            // `entered` is never cleared, so only the first load waits and later ones run straight
            // through.
            if (!entered.is_set()) {
                entered.set();
                release.wait();
            }
            auto image = std::make_shared<imaging::Image>();
            image->width = image->height = 1;
            image->rgb.assign(3, 0);
            return image;
        };
    }

    // `count` starts at 1: wait_for(2) returns reported[1]. There is no timeout, so a report that
    // never comes hangs the test.
    Reported wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reported.size() >= count; });
        return reported[count - 1];
    }

    std::vector<std::string> reported_paths() {
        std::lock_guard lock(mutex);
        std::vector<std::string> paths;
        for (const auto& one : reported) paths.push_back(one.path);
        return paths;
    }

    std::string file(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    ky::testing::TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Reported> reported;
    std::vector<std::string> loaded;
    Event entered, release;
};

TEST_F(ThumbnailLoaderTest, ReportsEachPathWithItsThumbnailOrNothing) {
    ThumbnailLoader loader(callback());
    const std::string photo = file("IMG_1.JPG", ky::testing::jpeg_picture(1660, 1120));
    loader.request(photo);
    const Reported first = wait_for(1);
    EXPECT_EQ(first.path, photo);
    EXPECT_EQ(first.thread, "light-box");
    ASSERT_TRUE(first.image);
    // Both sides shrink by the same factor of ten: 1660x1120 becomes 166x112.
    EXPECT_EQ(first.image->width, 166);
    EXPECT_EQ(first.image->height, 112);

    // A video and a photo that does not decode give nothing, without a failure escaping.
    loader.request(file("IMG_2.MOV", "not looked at"));
    EXPECT_FALSE(wait_for(2).image);
    loader.request(file("IMG_3.JPG", "GIF89a broken"));
    const Reported broken = wait_for(3);
    EXPECT_TRUE(broken.path.ends_with("IMG_3.JPG"));
    EXPECT_FALSE(broken.image);
}

TEST_F(ThumbnailLoaderTest, RequestsDuringALoadLeaveOnlyTheNewestToLoad) {
    ThumbnailLoader loader(callback(), held_load());
    loader.request("a");
    entered.wait();
    loader.request("b");
    loader.request("c");
    loader.request("d");
    release.set();
    wait_for(2);
    loader.stop();
    // Once the thread has ended nothing more can be added, so a late load of "b" or "c" would
    // show, and `loaded` can be read without the lock.
    ASSERT_TRUE(loader.wait_ended(10));
    EXPECT_EQ(reported_paths(), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(loaded, (std::vector<std::string>{"a", "d"}));
}

TEST_F(ThumbnailLoaderTest, ARequestWithNoPathEmptiesTheSlot) {
    ThumbnailLoader loader(callback(), held_load());
    loader.request("a");
    entered.wait();
    loader.request("b");
    loader.request(std::nullopt);
    release.set();
    // The report for "a" still arrives: emptying the slot cancels the waiting "b" but not the load
    // in hand.
    wait_for(1);
    loader.request("c");
    wait_for(2);
    EXPECT_EQ(reported_paths(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(loaded, (std::vector<std::string>{"a", "c"}));
}

// Stopping discards the result of the held load as well as the waiting "b". The later request for
// "c" must have no effect on a loader whose thread has ended.
TEST_F(ThumbnailLoaderTest, StopDuringALoadReportsNothingAndEndsTheThread) {
    ThumbnailLoader loader(callback(), held_load());
    loader.request("a");
    entered.wait();
    loader.request("b");
    loader.stop();
    release.set();
    ASSERT_TRUE(loader.wait_ended(10));
    loader.request("c");
    EXPECT_TRUE(reported_paths().empty());
    EXPECT_EQ(loaded, std::vector<std::string>{"a"});
}

TEST_F(ThumbnailLoaderTest, StopBeforeAnyRequestStartsNoThread) {
    ThumbnailLoader loader(callback(), held_load());
    loader.stop();
    loader.request("a");
    EXPECT_FALSE(loader.started());
    EXPECT_TRUE(loaded.empty());
}

}  // namespace
}  // namespace ky::thumbnails
