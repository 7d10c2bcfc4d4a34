// The photo preview loader against the simulated phone, through the real device layer
// (libimobiledevice in device worker processes) and the transfer engine's session and copy.

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "previews/lightbox_loader.h"
#include "tests/previews/picture_fixtures.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"

namespace ky::lightbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";
constexpr const char* PHOTO = "/DCIM/100APPLE/IMG_0001.JPG";

// Runs the loader against a phone served over a socket from a media folder on disk. Each test gets
// its own phone, folder and loader.
class LightboxLoaderSimPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writing to a socket whose other end has closed raises SIGPIPE, which ends the process by
        // default. Ignored, it becomes an ordinary write error.
        std::signal(SIGPIPE, SIG_IGN);
        // The TMPDIR variable was set when the members were built; the folder it names has to
        // exist before the first request and before preview_folder_left() lists it.
        fs::create_directories(dir / "tmp");
        const fs::path media = dir / "media";
        fs::create_directories(media / "DCIM/100APPLE");
        // Stored 2000 x 1500 and turned a quarter by its EXIF orientation: upright it is a portrait.
        photo = ky::testing::jpeg_picture(2000, 1500, 6);
        std::ofstream(media / "DCIM/100APPLE/IMG_0001.JPG", std::ios::binary) << photo;
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media));
        phone = simphone::SimPhone::start({.scenario = scenario,
                                           .socket_path = dir / "usbmuxd.sock",
                                           .control_path = std::nullopt,
                                           .identity = nullptr});
        // Set only now because the address is known once the phone has started, which is why this
        // variable is held by pointer while TMPDIR is a plain member. It has to be in place before
        // the first request.
        socket = std::make_unique<ky::testing::ScopedEnv>("USBMUXD_SOCKET_ADDRESS",
                                                          phone->usbmuxd_socket_address().c_str());
    }
    // The loader ends while the phone is still running, so the check that follows sees the
    // connections the loader itself failed to close, not ones cut off by the phone going away.
    void TearDown() override {
        loader.stop();
        EXPECT_TRUE(loader.wait_ended(30));
        EXPECT_TRUE(phone->wait_until_no_connections(UDID, 5s)) << "a connection was left open";
    }

    struct Result {
        PreviewToken token;
        std::shared_ptr<const imaging::Image> image;
        std::optional<std::string> error;
    };
    // The count starts at 1 and covers the whole test. The wait has no time limit.
    Result wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return results.size() >= count; });
        return results[count - 1];
    }
    std::vector<PreviewToken> tokens() {
        std::lock_guard lock(mutex);
        std::vector<PreviewToken> made;
        for (const auto& result : results) made.push_back(result.token);
        return made;
    }
    bool preview_folder_left() const {
        for (const auto& entry : fs::directory_iterator(dir / "tmp"))
            if (entry.path().filename().string().starts_with("kestrelyn-preview-")) return true;
        return false;
    }

    ky::testing::TempDir dir;
    ky::testing::ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").c_str()};
    std::unique_ptr<ky::testing::ScopedEnv> socket;
    std::unique_ptr<simphone::SimPhone> phone;
    std::string photo;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Result> results;
    // The last member, so it goes first on destruction, before the results and the lock its
    // callback uses and before the phone.
    LightboxLoader loader{[this](PreviewToken token, std::shared_ptr<const imaging::Image> image,
                                 std::optional<std::string> error) {
        std::lock_guard lock(mutex);
        results.push_back({token, std::move(image), std::move(error)});
        changed.notify_all();
    }};
};

TEST_F(LightboxLoaderSimPhone, CopiesThePhotoFromThePhoneAndDeliversItUpright) {
    loader.request(1, UDID, "USB", PHOTO, static_cast<std::int64_t>(photo.size()));
    const Result result = wait_for(1);
    ASSERT_TRUE(result.image) << result.error.value_or("");
    // Turned upright, the photo is 1500 x 2000; the longest side is brought to 1600, a factor of
    // 0.8, which gives 1200 x 1600. With the orientation ignored it would come out as 1600 x 1200.
    EXPECT_EQ(result.image->width, 1200);
    EXPECT_EQ(result.image->height, 1600);
    EXPECT_FALSE(preview_folder_left());
}

TEST_F(LightboxLoaderSimPhone, ARequestCancelledDuringTheCopyReportsNothing) {
    // Set before the request, so the copy stops partway: the file service answers two requests and
    // then goes silent.
    phone->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});
    loader.request(1, UDID, "USB", PHOTO, static_cast<std::int64_t>(photo.size()));
    // From here the copy is known to be under way, which is what makes the folder check below and
    // the cancel meaningful.
    ASSERT_TRUE(phone->wait_until_stalled(UDID, 1, 20s));
    EXPECT_TRUE(preview_folder_left());
    // Cancelled before the stall is lifted; the other way round, the copy might finish and deliver
    // its picture first.
    loader.cancel();
    phone->set_fault(UDID, {{"stall", nullptr}});
    // The worker serves one request at a time: once this one is answered, the first has ended.
    const std::string saved = (dir / "IMG_0001.JPG").string();
    std::ofstream(saved, std::ios::binary) << photo;
    // With a saved copy and no device id, this request is answered without the phone, so it
    // depends only on the loader's thread being free again.
    loader.request(2, std::nullopt, "USB", PHOTO, static_cast<std::int64_t>(photo.size()), saved);
    ASSERT_TRUE(wait_for(1).image);
    // The first result to arrive belongs to token 2, and the cancelled request has left none,
    // neither a picture nor an error.
    EXPECT_EQ(tokens(), std::vector<PreviewToken>{2});
    EXPECT_FALSE(preview_folder_left());
}

}  // namespace
}  // namespace ky::lightbox
