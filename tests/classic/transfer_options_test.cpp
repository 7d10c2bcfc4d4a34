// The transfer's options as the window reads, checks and refuses them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/classic/transfer_fixture.h"

namespace ky::classic {
namespace {

using testing::ErrorBox;
using testing::TransferFixture;
using testing::TransferWindow;

// Drives a window's transfer click with chosen option values and checks its three possible
// answers: a run starts, one box refuses it, or nothing happens. Threads are held throughout, so a
// started run shows as a held thread name and the "preparing" state without any copying. What the
// options were read as is then taken from the settings the window keeps for a retry. The fixture's
// list of boxes and its thread recorder outlive a single click, so a test that clicks repeatedly
// has to clear them or expect them to stay empty.
class ClassicTransferOptions : public TransferFixture {};

// The values up to the connection type and the two switches go into the window, and the rest is
// expected back. A refused row stops at its sentence and leaves the later fields at their
// defaults, which the test does not compare.
struct OptionsRow {
    const char* name;
    std::string dest;
    std::string workers;
    std::string udid, unique_id, connection;
    bool convert, keep_only_jpg;
    std::optional<std::string> refusal;  // the box's sentence, or none when the run starts
    // What the run's settings hold when it starts.
    std::string dest_root{};
    // The entry is text and the setting a number: "3" has to arrive as 3.
    int num_workers = 0;
    std::string device_id{}, connection_type{};
    // These are opposites in the rows that start. Asking to keep only the JPEG counts solely
    // together with conversion: convert off and keep-only on gives delete false, keep true, while
    // both on gives delete true, keep false.
    bool delete_heic = false, keep_heic = false;
};

const std::string phone = "00008030-001A2B3C4D5E6F70";
// Both edges of the connection range are covered: 1 and 8 start, 0 and 9 are refused. Trimming
// takes off Unicode spaces and separators as well as ASCII ones, but leaves the space inside
// "/data/My Photos" alone.
const OptionsRow rows[] = {
    {"SpacesAroundTheDestination", " /data/Photos ", "3", phone, "", "USB", false, false, std::nullopt,
     "/data/Photos", 3, phone, "USB", false, true},
    {"UnicodeSpacesAround", "\u00a0\t/data/My Photos\u3000\u2029", "3", phone, "", "USB", false, false,
     std::nullopt, "/data/My Photos", 3, phone, "USB", false, true},
    {"NoDestination", "", "3", phone, "", "USB", false, false, "Choose a folder to save your files."},
    {"OnlySpaces", " \u00a0 \u2003", "3", phone, "", "USB", false, false,
     "Choose a folder to save your files."},
    {"RelativeDestination", "Photos", "3", phone, "", "USB", false, false,
     "Choose an absolute destination, such as /home/you/Pictures."},
    {"TildeIsNotExpanded", "~/Pictures", "3", phone, "", "USB", false, false,
     "Choose an absolute destination, such as /home/you/Pictures."},
    {"OneConnection", "/data", "1", phone, "", "USB", false, false, std::nullopt, "/data", 1, phone, "USB",
     false, true},
    {"EightConnections", "/data", "8", phone, "", "Network", false, false, std::nullopt, "/data", 8, phone,
     "Network", false, true},
    {"NineConnections", "/data", "9", phone, "", "USB", false, false, "Choose between 1 and 8 connections."},
    {"NoConnections", "/data", "0", phone, "", "USB", false, false, "Choose between 1 and 8 connections."},
    {"ConnectionsNotANumber", "/data", "three", phone, "", "USB", false, false,
     "Choose between 1 and 8 connections."},
    {"UniqueDeviceIdWhenNoUdid", "/data", "3", "", "UNIQUE-77", "USB", false, false, std::nullopt, "/data", 3,
     "UNIQUE-77", "USB", false, true},
    {"NoIdentity", "/data", "3", "", "", "USB", false, false,
     "Scan your device again so we can identify it safely."},
    {"NoConnectionTypeMeansUsb", "/data", "3", phone, "", "", false, false, std::nullopt, "/data", 3, phone,
     "USB", false, true},
    {"KeepOnlyJpgWithoutConversion", "/data", "3", phone, "", "USB", false, true, std::nullopt, "/data", 3,
     phone, "USB", false, true},
    {"KeepOnlyJpgWithConversion", "/data", "3", phone, "", "USB", true, true, std::nullopt, "/data", 3, phone,
     "USB", true, false},
};

TEST_F(ClassicTransferOptions, AreReadCheckedInOrderAndRefusedInABox) {
    threads.hold = true;  // a run that starts goes no further than its thread
    TransferWindow window(transfer_services());
    for (const OptionsRow& row : rows) {
        SCOPED_TRACE(row.name);
        // One window serves all rows, and a row that starts leaves it "preparing" with a held
        // thread and kept settings. Without this reset the next row would be judged by those
        // leftovers.
        boxes.clear();
        threads.drop_held();
        threads.forget_names();
        window._state = "idle";
        window._retry_settings.reset();
        scanned(window);
        // The device fields are overwritten after the scan is set up, because they are reached
        // through the optional device info, which has to hold a value by then.
        window.last_device_info->UDID = row.udid;
        window.last_device_info->UniqueDeviceID = row.unique_id;
        window.last_device_info->ConnectionType = row.connection;
        window.dest_var->set(row.dest);
        window.workers_var->set(row.workers);
        window.flatten_var->set(false);
        window.heic_var->set(row.convert);
        window.delete_heic_var->set(row.keep_only_jpg);
        window.manifest_var->set(false);

        window._on_transfer();

        // A refusal has to leave no trace besides its box: no thread, the state still idle and no
        // settings that a retry could pick up.
        if (row.refusal) {
            EXPECT_EQ(boxes, (std::vector<ErrorBox>{{"Check transfer options", *row.refusal}}));
            EXPECT_TRUE(threads.names().empty());
            EXPECT_EQ(window._state, "idle");
            EXPECT_FALSE(window._retry_settings);
            continue;
        }
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(threads.names(), std::vector<std::string>{"transfer-coordinator"});
        EXPECT_EQ(window._state, "preparing");
        // This is an assertion that ends the test, since the next line dereferences the settings.
        ASSERT_TRUE(window._retry_settings);
        const TransferSettings& settings = *window._retry_settings;
        EXPECT_EQ(settings.dest_root, row.dest_root);
        EXPECT_EQ(settings.num_workers, row.num_workers);
        EXPECT_FALSE(settings.flatten);
        EXPECT_EQ(settings.convert_heic, row.convert);
        EXPECT_EQ(settings.delete_heic_after_convert, row.delete_heic);
        EXPECT_EQ(settings.keep_heic_original, row.keep_heic);
        EXPECT_EQ(settings.device_id, row.device_id);
        EXPECT_EQ(settings.connection_type, row.connection_type);
        EXPECT_FALSE(settings.report);
    }
}

TEST_F(ClassicTransferOptions, ATransferThatCannotStartNowIsIgnoredWithoutAWord) {
    threads.hold = true;
    TransferWindow window(transfer_services());
    // The shared situations are extended with two that concern the choice of files, which apply to
    // a fresh transfer.
    std::vector<testing::Situation> situations = testing::no_start_situations();
    situations.push_back({"nothing chosen", [](AppWindow& w) { w.last_scan_items.clear(); }});
    // Without a scan the options would be refused, but an empty choice is checked first.
    situations.push_back({"never scanned", [](AppWindow& w) {
                              w.last_scan_items.clear();
                              w.last_device_info.reset();
                          }});
    for (const testing::Situation& c : situations) {
        SCOPED_TRACE(c.name);
        // The window is first made fully ready and then spoiled by one situation, so that
        // situation alone explains why the click does nothing.
        scanned(window);
        testing::ready_to_start(window);
        c.make(window);
        // The state is read after the situation is applied, because the situation may itself have
        // changed it.
        const std::string state = window._state;
        window._on_transfer();
        EXPECT_EQ(window._state, state);
        EXPECT_TRUE(boxes.empty());
        EXPECT_TRUE(threads.names().empty());
    }
}

TEST_F(ClassicTransferOptions, AnOptionTkCannotReadIsShownInTheBox) {
    threads.hold = true;
    TransferWindow window(transfer_services());
    scanned(window);
    // The text is no boolean in Tcl, so reading the variable fails. The failure has to end in the
    // same titled box as a refused option, and the check looks just for the offending value, not
    // for Tcl's full wording.
    window.heic_var->set("perhaps");
    window._on_transfer();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Check transfer options");
    EXPECT_NE(boxes[0].message.find("perhaps"), std::string::npos) << boxes[0].message;
    EXPECT_TRUE(threads.names().empty());
}

}  // namespace
}  // namespace ky::classic
