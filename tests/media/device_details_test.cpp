/*
 * Checks how loosely typed values reported by a phone become the typed storage and device records.
 * The conversion to integers is tested alone first, since phones may send numbers as text, reals
 * or truth values. The other tests load a ScriptedPhone with its bulk values and its answers to
 * single requests, then call the reading function through a lockdown connection. An answer that is
 * not loaded makes its request fail, so the same tables also exercise the fallbacks. Missing or
 * unusable values must leave fields unset and not raise an error.
 */
#include "media/device_details.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/media/scripted_phone.h"

namespace ky::dcim_scan {
namespace {

using testing::ScriptedPhone;
using Dict = PlistValue::Dict;

TEST(SafeInt, ConvertsTolerantly) {
    // Reals are cut towards zero, so 3.9 gives 3 and -3.9 gives -3. Text may have blanks around it
    // and one sign but must otherwise be a whole number, so "1.5" and "9e2" are refused although
    // both are numbers.
    const std::vector<std::pair<PlistValue, std::optional<std::int64_t>>> cases = {
        {PlistValue(42), 42},
        {PlistValue(true), 1},
        {PlistValue(false), 0},
        {PlistValue(3.9), 3},
        {PlistValue(-3.9), -3},
        {PlistValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {PlistValue(std::nan("")), std::nullopt},
        {PlistValue(" -17 "), -17},
        {PlistValue("+5"), 5},
        {PlistValue("1.5"), std::nullopt},
        {PlistValue(""), std::nullopt},
        {PlistValue("9e2"), std::nullopt},
        {PlistValue("--1"), std::nullopt},
        {PlistValue(), std::nullopt},
        {PlistValue(Dict{}), std::nullopt},
        {PlistValue(PlistValue::Array{}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(_safe_int(value), expected) << device_link::to_display_text(value);
    }
    // The second argument is the value to return when nothing can be converted; without it the
    // result is empty.
    EXPECT_EQ(_safe_int(PlistValue("x"), 7), 7);
}

class DeviceDetailsTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
    // The serial matters beyond opening the connection: it stands in as the identifier when the
    // phone reports none.
    std::shared_ptr<phone_bridge::LockdownConnection> lockdown = phone->create_using_usbmux({.serial = "SERIAL1"});
};

TEST_F(DeviceDetailsTest, StorageFiguresFromTheDiskUsageDomain) {
    struct Case {
        std::optional<PlistValue> domain;      // com.apple.disk_usage; none: the request fails
        std::optional<PlistValue> disk_usage;  // the global DiskUsage key; none: the request fails
        StorageRecord expected;
    };
    // In the first case used is 800 - 200 = 600, and 600 / 800 * 100 gives 75 percent. With 900
    // available of 800 the difference would be negative, so used and percent stay unset. An
    // available 0 is a real figure and gives 100 percent, while a total of 0 counts as unknown.
    // The last four cases reach the DiskUsage key because the domain is empty or its request
    // fails.
    const std::vector<Case> cases = {
        {Dict{{"TotalDiskCapacity", 800}, {"AmountDataAvailable", 200}}, std::nullopt,
         {.total = 800, .avail = 200, .used = 600, .percent_used = 75.0}},
        {Dict{{"TotalDiskCapacity", 800}, {"AmountDataAvailable", 900}}, std::nullopt, {.total = 800, .avail = 900}},
        {Dict{{"TotalDiskCapacity", 800}, {"FreeDiskCapacity", 0}}, std::nullopt,
         {.total = 800, .avail = 0, .used = 800, .percent_used = 100.0}},
        // A present 0 is taken and is no capacity; the second key is not consulted.
        {Dict{{"TotalDiskCapacity", 0}, {"TotalDataCapacity", 640}}, std::nullopt, {.data_total = 640}},
        {Dict{{"TotalDataCapacity", 640}, {"TotalDataAvailable", "40"}, {"TotalSystemCapacity", 64}}, std::nullopt,
         {.total = 640, .avail = 40, .used = 600, .percent_used = 600.0 / 640 * 100.0, .data_total = 640,
          .sys_total = 64}},
        {Dict{{"TotalDiskCapacity", "900"}}, std::nullopt, {.total = 900}},
        {Dict{{"TotalDiskCapacity", "9e2"}}, std::nullopt, {}},
        {Dict{}, Dict{{"TotalDiskCapacity", 100}}, {.total = 100}},
        {std::nullopt, Dict{{"AmountDataAvailable", 5}}, {.avail = 5}},
        {std::nullopt, PlistValue("no map"), {}},
        {std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        phone->answers.clear();
        // Answers are looked up by "domain|key": an empty key asks for the whole domain, and an
        // empty domain means the global values.
        if (c.domain) phone->answers["com.apple.disk_usage|"] = *c.domain;
        if (c.disk_usage) phone->answers["|DiskUsage"] = *c.disk_usage;
        EXPECT_EQ(_read_storage_from_lockdown(*lockdown), c.expected)
            << (c.domain ? device_link::to_display_text(*c.domain) : "failed");
    }
}

TEST_F(DeviceDetailsTest, DetailsFromValuesThenRequests) {
    // These arrive in one bulk reply. The serial number and identifier are left out on purpose, so
    // that they have to be requested singly.
    phone->all_values = Dict{{"DeviceName", "Ana's iPhone"}, {"ProductVersion", "17.1"}, {"ProductType", "iPhone15,2"}};
    phone->answers = {{"|SerialNumber", "F2LX"}, {"|UniqueDeviceID", "00008110-ABC"},
                      {"|BatteryCurrentCapacity", 55.7}, {"|BatteryIsCharging", 1}};
    // The whole record is compared, so a field that is not set here must also stay unset in the
    // result.
    DeviceInfo expected;
    expected.DeviceName = "Ana's iPhone";
    expected.ProductVersion = "17.1";
    expected.ProductType = "iPhone15,2";
    expected.SerialNumber = "F2LX";
    expected.UniqueDeviceID = "00008110-ABC";
    expected.UDID = "00008110-ABC";
    expected.Name = "Ana's iPhone";
    expected.iOS = "17.1";
    // 55.7 is cut to 55, not rounded to 56, and the charging value 1 counts as true.
    expected.BatteryPercent = 55;
    expected.BatteryCharging = true;
    EXPECT_EQ(get_device_info(*lockdown), expected);
    // Only the keys missing from the values, then the battery, were asked for.
    EXPECT_EQ(phone->count("get_value"), 4);
}

TEST_F(DeviceDetailsTest, MissingAndOddValuesLeaveTheirKeysOut) {
    struct Case {
        PlistValue all_values;
        std::map<std::string, PlistValue> answers;
        std::function<void(const DeviceInfo&)> check;
    };
    // A battery level is kept from 0 to 100, so 101 and -1 are dropped and 100 stays. For
    // charging, 0.0 and false mean no, while the number 2 and the text "1" are not accepted and
    // leave the field unset.
    const std::vector<Case> cases = {
        // Nothing reported: the connection's serial is the identifier; the name is "iPhone".
        {PlistValue("not a map"), {}, [](const DeviceInfo& info) {
             EXPECT_EQ(info.UDID, "SERIAL1");
             EXPECT_EQ(info.UniqueDeviceID, "SERIAL1");
             EXPECT_EQ(info.Name, "iPhone");
             EXPECT_EQ(info.iOS, "");
             // The test is for presence: an optional holding false would also count as set and
             // fail here.
             EXPECT_FALSE(info.DeviceName || info.BatteryPercent || info.BatteryCharging);
         }},
        // An empty name stays empty; an empty identifier is replaced by the connection's.
        {Dict{{"DeviceName", ""}, {"UniqueDeviceID", ""}, {"ProductVersion", 17}},
         {{"|BatteryCurrentCapacity", 101}, {"|BatteryIsCharging", 2}}, [](const DeviceInfo& info) {
             EXPECT_EQ(info.Name, "");
             EXPECT_EQ(info.UniqueDeviceID, "SERIAL1");
             // The version was sent as the number 17 and is turned into text.
             EXPECT_EQ(info.iOS, "17");
             EXPECT_FALSE(info.BatteryPercent);
             EXPECT_FALSE(info.BatteryCharging);
         }},
        {Dict{}, {{"|BatteryCurrentCapacity", -1}, {"|BatteryIsCharging", "1"}}, [](const DeviceInfo& info) {
             EXPECT_FALSE(info.BatteryPercent);
             EXPECT_FALSE(info.BatteryCharging);
         }},
        {Dict{}, {{"|BatteryCurrentCapacity", 100}, {"|BatteryIsCharging", 0.0}}, [](const DeviceInfo& info) {
             EXPECT_EQ(info.BatteryPercent, 100);
             // Comparing with false differs from EXPECT_FALSE on the optional: it demands that the
             // phone's "not charging" was recorded and not merely left out.
             EXPECT_EQ(info.BatteryCharging, false);
         }},
        {Dict{}, {{"|BatteryCurrentCapacity", "55"}, {"|BatteryIsCharging", false}}, [](const DeviceInfo& info) {
             EXPECT_EQ(info.BatteryPercent, 55);
             EXPECT_EQ(info.BatteryCharging, false);
         }},
    };
    for (const Case& c : cases) {
        // Both tables are replaced as a whole, so no answer from the previous case remains.
        phone->all_values = c.all_values;
        phone->answers = c.answers;
        c.check(get_device_info(*lockdown));
    }
}

TEST_F(DeviceDetailsTest, NoIdentifierAnywhereLeavesUdidEmpty) {
    // With an empty serial even the last fallback has nothing to offer. UDID is then empty text,
    // while UniqueDeviceID stays unset.
    auto anonymous = phone->create_using_usbmux({.serial = ""});
    phone->all_values = Dict{};
    const DeviceInfo info = get_device_info(*anonymous);
    EXPECT_EQ(info.UDID, "");
    EXPECT_FALSE(info.UniqueDeviceID);
}

}  // namespace
}  // namespace ky::dcim_scan
