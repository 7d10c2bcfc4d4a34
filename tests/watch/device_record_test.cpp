/*
 * Checks how device details become the record that is shown, and how serials and records are
 * compared. describe() turns optional details into a record with a fixed key order, so its results
 * are mostly compared as text. same_record() is the opposite: key order and number type don't
 * matter to it. _key() gives the form in which two spellings of one serial are equal.
 */
#include <gtest/gtest.h>

#include "watch/device_record.h"

namespace ky::device_watch {
namespace {

TEST(DeviceWatchRecord, DescribeOfNoDetailsGivesDefaultsInKeyOrder) {
    const std::string expected = R"({"udid":"S-1","transport":"USB","name":"iPhone","model":"iPhone","ios":"",)"
                                 R"("battery":null,"charging":null,"storage":{}})";
    EXPECT_EQ(describe(nullptr, "S-1", "USB").dump(), expected);
    DeviceInfo empty;
    // An empty name counts as absent, so the default is used as if no name had been given.
    empty.Name = "";
    EXPECT_EQ(describe(&empty, "S-1", "USB").dump(), expected);
    EXPECT_EQ(describe(std::make_unique<DeviceInfo>().get(), "S-1", "USB").dump(), expected);
}

TEST(DeviceWatchRecord, DescribeTakesTheFirstPresentValues) {
    DeviceInfo info;
    info.Name = "";
    info.DeviceName = "Anna's iPhone";
    info.ProductType = "iPhone15,2";
    info.ProductVersion = "17.5.1";
    // Zero and false are known values and must come out as 0 and false, not as the null of a
    // missing detail.
    info.BatteryPercent = 0;
    info.BatteryCharging = false;
    info.storage = dcim_scan::StorageRecord{.total = 800, .avail = 200, .used = 600, .percent_used = 75.0};
    EXPECT_EQ(describe(&info, "00008030-001A2B3C4D5E6F70", "Network").dump(),
              R"({"udid":"00008030-001A2B3C4D5E6F70","transport":"Network","name":"Anna's iPhone",)"
              R"("model":"iPhone 14 Pro","ios":"17.5.1","battery":0,"charging":false,)"
              R"("storage":{"total":800,"avail":200,"used":600,"percent_used":75.0}})");

    // Name now wins over DeviceName and iOS over ProductVersion, though both older values are
    // still set.
    info.Name = "Renamed";
    info.iOS = "18.0";
    info.storage = dcim_scan::StorageRecord{};  // known to be empty: shown as an empty map
    const Record record = describe(&info, "S", "USB");
    EXPECT_EQ(record["name"], "Renamed");
    EXPECT_EQ(record["ios"], "18.0");
    EXPECT_EQ(record["storage"], Record::object());
}

TEST(DeviceWatchRecord, KeyIgnoresDashesAndCase) {
    EXPECT_EQ(_key("00008030-001A2B3C4D5E6F70"), "00008030001a2b3c4d5e6f70");
    EXPECT_EQ(_key("00008030001a2b3c4d5e6f70"), _key("00008030-001A2B3C4D5E6F70"));
    EXPECT_EQ(_key("--AbC-"), "abc");
    EXPECT_EQ(_key(""), "");
}

TEST(DeviceWatchRecord, RecordsCompareKeyByKeyWhateverTheOrder) {
    // The battery is the integer 76 here and 76.0 in the other record; they count as equal.
    const Record a{{"state", "ready"}, {"busy", true}, {"device", {{"udid", "S"}, {"battery", 76}}}};
    const Record b{{"busy", true}, {"device", {{"battery", 76.0}, {"udid", "S"}}}, {"state", "ready"}};
    EXPECT_TRUE(same_record(a, b));
    Record c = b;
    c["device"]["battery"] = 75;
    EXPECT_FALSE(same_record(a, c));
    c = b;
    c["others"] = 0;
    EXPECT_FALSE(same_record(a, c));
}

}  // namespace
}  // namespace ky::device_watch
