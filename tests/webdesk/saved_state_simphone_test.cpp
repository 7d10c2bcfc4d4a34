// The saved-state check end to end: the engine copies the simulated phone's files and writes its
// checkpoint; the application object then scans the phone for real and tells the page which items
// are on the PC, and tells it again when the destination is set after a copy went missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "media/dcim_scan.h"
#include "tests/webdesk/simphone_desk_fixture.h"
#include "transfer/transfer_controller.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using testing::SimPhoneDeskFixture;

class WebdeskSavedStateEndToEnd : public SimPhoneDeskFixture {
  protected:
    void SetUp() override {
        SimPhoneDeskFixture::SetUp();
        scanner_ = dcim_scan::scan_media_afc;
    }

    // Every file of the phone copied by the engine into `dest`, recorded under the listed serial.
    static void copy_everything(const fs::path& dest) {
        dcim_scan::ScanOptions options;
        options.include_metadata = true;
        options.cancel_event = std::make_shared<Event>();
        options.device = DeviceTarget{UDID, "USB"};
        const dcim_scan::scan_result scanned = dcim_scan::scan_media_afc(options);
        std::vector<pull_engine::transfer_item> items;
        for (const MediaItem& item : std::get<std::vector<MediaItem>>(scanned.items))
            items.emplace_back(item.path(), item.size());
        ASSERT_EQ(items.size(), 4u);
        pull_engine::TransferController controller(pull_engine::TransferOptions{
            .items = items, .dest_root = dest.string(), .device_id = UDID, .connection_type = "USB"});
        const pull_engine::transfer_summary summary = controller.run();
        ASSERT_EQ(summary.copied, 4) << (summary.errors.empty() ? "" : summary.errors.front());
    }

    // Takes batches until a "saved" event has come; answers its ids.
    Value next_saved(WebDesk& desk) {
        Value ids;
        trace_until(desk, [&ids](const Value& pair) {
            if (pair[0] != "saved") return false;
            ids = pair[1]["ids"];
            return true;
        });
        return ids;
    }

};

TEST_F(WebdeskSavedStateEndToEnd, AScanAfterATransferFindsEveryCopyAndADeletedOneIsMissedAfterwards) {
    const fs::path dest = data_.path() / "Backup";
    copy_everything(dest);

    auto desk = make_desk();
    desk->settings.set("dest", dest.string());
    watch_->publish(READY);  // autoscan: the phone is scanned into the library
    EXPECT_EQ(next_saved(*desk).dump(), "[0,1,2,3]");

    // One copy goes; the same destination set again checks again.
    std::int64_t gone_id = -1;
    {
        std::lock_guard lock(desk->_lock);
        for (const auto& [id, item] : desk->library)
            if (item.path().ends_with("/IMG_0002.JPG")) gone_id = id;
    }
    ASSERT_GE(gone_id, 0);
    std::vector<fs::path> copies;
    for (const auto& entry : fs::recursive_directory_iterator(dest))
        if (entry.path().filename() == "IMG_0002.JPG") copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    fs::remove(copies.front());

    EXPECT_EQ(desk->set_setting("dest", dest.string()), dest.string());
    Value expected = Value::array();
    for (std::int64_t id = 0; id < 4; ++id)
        if (id != gone_id) expected.push_back(id);
    EXPECT_EQ(next_saved(*desk), expected);
}

}  // namespace
}  // namespace ky::webdesk
