// The program's own thumbnail service behind the application: after a real scan of the simulated
// phone with pictures, a wanted thumbnail is made from the phone and served as a JPEG by the
// local server's "/thumb/" route.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "tests/webdesk/simphone_desk_fixture.h"
#include "webdesk/local_server.h"

namespace ky::webdesk {
namespace {

using testing::SimPhoneDeskFixture;

// The phone with pictures, scanned by the program's own scan.
class WebdeskThumbRouteSimPhone : public SimPhoneDeskFixture {
  protected:
    std::string scenario() const override { return "photos.json"; }
    void SetUp() override {
        SimPhoneDeskFixture::SetUp();
        scanner_ = dcim_scan::scan_media_afc;
    }
};

TEST_F(WebdeskThumbRouteSimPhone, AWantedThumbnailIsServedAsAJpeg) {
    Neighbours neighbours = fakes();
    neighbours.make_thumbs = real_thumbs;
    auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
    desk->window = host_;
    auto server = make_server(*desk);
    httplib::Client client("127.0.0.1", server->port());

    watch_->publish({{"state", "ready"},
                     {"busy", false},
                     {"device", {{"udid", UDID}, {"transport", "USB"}, {"name", "Photo iPhone"}}}});
    trace_until(*desk, Value::parse(R"(["phase", {"phase": "library"}])"));
    const Value library = desk->library_payload();
    std::int64_t jpeg_id = -1;
    for (const Value& row : library["items"])
        if (row[1] == "IMG_0001.JPG") jpeg_id = row[0];
    ASSERT_NE(jpeg_id, -1) << library.dump();
    const std::uint64_t generation = library["generation"];
    const std::string address =
        "/thumb/" + desk->page_token() + "/" + std::to_string(generation) + "/" + std::to_string(jpeg_id);

    // Not made yet: nothing to serve, and nothing is made by asking the route.
    EXPECT_EQ(client.Get(address)->status, 404);
    EXPECT_TRUE(desk->want_thumbs({jpeg_id}, ThumbSize::SMALL, generation).empty());
    trace_until(*desk, [&](const Value& pair) {
        // Made for this library, and named so.
        const Value made = Value::array({jpeg_id, false, true, generation});
        return pair[0] == "thumbs" && std::find(pair[1].begin(), pair[1].end(), made) != pair[1].end();
    });

    const httplib::Result answer = client.Get(address);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_GE(answer->body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(answer->body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(answer->body[1]), 0xD8);
    EXPECT_EQ(desk->want_thumbs({jpeg_id}, ThumbSize::SMALL, generation), std::vector<std::int64_t>{jpeg_id});

    // Another library (here the same phone cleared): the address of the former one names nothing.
    desk->_clear_library();
    EXPECT_EQ(client.Get(address)->status, 404);
    server->stop();
}

}  // namespace
}  // namespace ky::webdesk
