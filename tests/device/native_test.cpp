// _Native with an injected function table: every validation and status check of the worker's
// device and file operations, without a library or a phone.
#include "device/native.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "device/afc_file_info.h"
#include "device/native_device_error.h"
#include "device/usbmux_presence.h"
#include "tests/device/fake_native_library.h"

namespace ky::device_link {
namespace {

using testing::FakeNativeLibrary;

// Holds a failure as plain values, so a test can compare its text, kind, code and operation after
// the exception itself has gone out of scope.
struct Failure {
    std::string text;
    std::string kind;  // "" when not a NativeDeviceError
    std::optional<std::int64_t> code;
    std::optional<std::string> operation;
};

// Runs the call and turns what it throws into a Failure. The NativeDeviceError handler has to stay
// first: handlers are tried in order, and the general one below keeps only the text.
template <typename F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const NativeDeviceError& e) {
        return {e.what(), std::string(e.kind()), e.code(), e.operation()};
    } catch (const std::exception& e) {
        return {e.what(), "", std::nullopt, std::nullopt};
    }
    // A call that returns normally ends here, so a test that expected a failure shows "no failure"
    // as the actual text.
    return {"no failure", "", std::nullopt, std::nullopt};
}

// Tail of the text for a status that has no sentence of its own. The operation goes directly in
// front, so the leading space matters: "Device discovery" + ADVICE starts "Device discovery
// failed. Unlock".
const std::string ADVICE = " failed. Unlock your iPhone, tap Trust, and check the cable.";

// Sends each status through _check with the table given for that row. The same number means
// different things in different tables: -3 is service_stopped in the listing table but no_device
// in IDEVICE_KINDS.
TEST(Check, StatusTableAndMessageForm) {
    struct Case {
        std::int64_t code;
        std::string operation;
        const device_faults::CodeTable* table;
        std::string text;
        std::string kind;
    };
    // Holds one code on purpose, so that -5 below takes the path of a status missing from its
    // table: kind "other" and the general advice. It is declared before the cases because two rows
    // keep its address.
    const device_faults::CodeTable listing = {{-3, device_faults::SERVICE_STOPPED}};
    const Case cases[] = {
        {-17, "Pairing", &device_faults::LOCKDOWN_KINDS, "Unlock your iPhone to continue. (Pairing, code -17)",
         "locked"},
        {-19, "Pairing", &device_faults::LOCKDOWN_KINDS,
         "Tap Trust on your iPhone, then enter your passcode. (Pairing, code -19)", "trust_pending"},
        {-3, "Device discovery", &listing,
         "Apple's device service isn't running. Plug your iPhone back in to start it. (Device discovery, code -3)",
         "service_stopped"},
        {-5, "Device discovery", &listing, "Device discovery" + ADVICE + " (Device discovery, code -5)", "other"},
        {-3, "Opening device", &device_faults::IDEVICE_KINDS,
         "No iPhone found. Plug it in with a USB cable and unlock it. (Opening device, code -3)", "no_device"},
        {8, "Opening photo access", &device_faults::AFC_KINDS,
         "Opening photo access" + ADVICE + " (Opening photo access, code 8)", "other"},
        {30, "Reading photo", &device_faults::AFC_KINDS,
         "The connection to your iPhone dropped. (Reading photo, code 30)", "lost"},
    };
    for (const Case& c : cases) {
        const Failure f = failure_of([&] { _check(c.code, c.operation, *c.table); });
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.kind, c.kind) << c.text;
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.operation, c.operation);
    }
    // Status 0 is success and throws nothing. This call also shows that the table may be left out.
    EXPECT_NO_THROW(_check(0, "Pairing"));
}

// Covers the form in which an error is carried as plain data. An unset code or operation stays in
// the payload as a null value, so the four keys are present either way.
TEST(NativeDeviceError, PayloadAndDefaults) {
    const NativeDeviceError error("Invalid device count");
    EXPECT_EQ(error.payload(), PlistValue(PlistValue::Dict{{"message", "Invalid device count"},
                                                           {"code", PlistValue()},
                                                           {"kind", "other"},
                                                           {"operation", PlistValue()}}));
    // An empty kind is replaced by "other", the same as when no kind is given.
    EXPECT_EQ(NativeDeviceError("x", std::nullopt, "").kind(), "other");
    // Rebuilding fills the gaps: the empty message becomes the default text and the missing kind
    // becomes "other", while code 8 is kept as it came.
    const auto rebuilt = NativeDeviceError::from_payload(PlistValue(PlistValue::Dict{{"message", ""}, {"code", 8}}));
    EXPECT_STREQ(rebuilt.what(), "Device request failed");
    EXPECT_EQ(rebuilt.kind(), "other");
    EXPECT_EQ(rebuilt.code(), 8);
    // An operating-system error handler takes it too.
    EXPECT_THROW(throw NativeDeviceError("x"), OsError);
}

// Checks how many entries a listing may have and that the native list is given back whatever the
// outcome. Connection type 1 is reported as "USB" and 2 as "Network".
TEST(NativeDevices, CountLimitsEntriesAndFreeing) {
    FakeNativeLibrary lib;
    lib.devices = {{"SERIAL-USB", 1}, {"SERIAL-NET", 2}};
    _Native native(lib.table());
    const PlistValue listed = native.devices();
    ASSERT_EQ(listed.as_array()->size(), 2u);
    EXPECT_EQ(*(*listed.as_array())[0].get("connection_type")->as_string(), "USB");
    EXPECT_EQ(*(*listed.as_array())[1].get("connection_type")->as_string(), "Network");
    EXPECT_EQ(*(*listed.as_array())[1].get("serial")->as_string(), "SERIAL-NET");

    lib.devices.clear();
    EXPECT_TRUE(native.devices().as_array()->empty());

    // 1024 entries is the largest listing accepted. The loop below then has the library report
    // 1025, one too many, and -1, and both are refused by the count check.
    lib.devices.assign(1024, {"S", 1});
    EXPECT_EQ(native.devices().as_array()->size(), 1024u);
    for (int count : {1025, -1}) {
        lib.list_count_override = count;
        EXPECT_EQ(failure_of([&] { native.devices(); }).text, "Invalid device count");
    }
    // Five listings so far: the pair, the empty one, the full 1024, then the two refused counts.
    EXPECT_EQ(lib.list_frees, 5);  // every listing freed, the refused ones included

    // With -2 the override no longer applies, so this listing passes the count check and reaches
    // the serial. Its bytes 0xFF 0xFE can't occur in UTF-8, and the failure is a plain exception
    // rather than a device error.
    lib.list_count_override = -2;
    lib.devices = {{"\xff\xfe", 1}};
    const Failure bad_utf8 = failure_of([&] { native.devices(); });
    EXPECT_EQ(bad_utf8.kind, "");
    // The sixth free shows that the list is released even when reading an entry throws partway.
    EXPECT_EQ(lib.list_frees, 6);

    lib.list_status = -3;
    EXPECT_EQ(failure_of([&] { native.devices(); }).kind, "service_stopped");
}

TEST(NativeDevices, MissingUsbmuxdSocketMeansNoPhone) {
    FakeNativeLibrary lib;
    lib.list_status = -3;
    // The test changes its own table before handing it to _Native. With the socket reported
    // absent, status -3 gives an empty list, whereas the test above gets service_stopped for the
    // same status.
    NativeFunctions table = lib.table();
    table.usbmux_socket_absent = [] { return true; };
    _Native native(table);
    EXPECT_TRUE(native.devices().as_array()->empty());
    lib.list_status = -5;  // any other failure still fails
    EXPECT_EQ(failure_of([&] { native.devices(); }).kind, "other");

    struct Case {
        const char* address;
        std::optional<std::string> path;
    };
    // An expected path of nullopt marks a TCP address, which has no socket file to look for.
    // Addresses that can't be used fall back to the default path: "UNIX:" names no path, 99999 is
    // above the highest port 65535, and "garbage" has no port at all.
    const Case cases[] = {
        {nullptr, "/var/run/usbmuxd"},      {"UNIX:/tmp/sim.sock", "/tmp/sim.sock"},
        {"UNIX:", "/var/run/usbmuxd"},      {"127.0.0.1:27015", std::nullopt},
        {"[::1]:27015", std::nullopt},      {"localhost:99999", "/var/run/usbmuxd"},
        {"garbage", "/var/run/usbmuxd"},
    };
    for (const Case& c : cases) EXPECT_EQ(usbmux_socket_path(c.address), c.path) << (c.address ? c.address : "unset");
}

// Transport names are matched exactly, so lower-case "usb" is refused. An accepted name selects
// the lookup option passed to the library: 4 for "Network" and 2 for "USB".
TEST(NativeConnect, TransportOptionsAndPairingFailures) {
    FakeNativeLibrary lib;
    _Native native(lib.table());
    EXPECT_EQ(failure_of([&] { native.connect("S", "usb"); }).text, "Invalid transport");
    EXPECT_EQ(lib.last_udid, "");  // refused before anything native

    // The device opens but pairing is refused, so the failure names the "Pairing" step and not the
    // opening.
    lib.handshake_status = -17;
    const Failure locked = failure_of([&] { native.connect("SER", "Network"); });
    EXPECT_EQ(locked.kind, "locked");
    EXPECT_EQ(locked.operation, "Pairing");
    EXPECT_EQ(lib.last_options, 4);
    EXPECT_EQ(lib.last_udid, "SER");

    lib.handshake_status = 0;
    const PlistValue values = native.connect("SER", "USB");
    EXPECT_EQ(lib.last_options, 2);
    EXPECT_EQ(*values.get("DeviceName")->as_string(), "Fake");
    // After pairing, connect reads the values with neither domain nor key, which asks for the
    // whole global domain in one request.
    EXPECT_EQ(lib.last_domain, "(null)");
    EXPECT_EQ(lib.last_key, "(null)");

    // Now the opening itself fails, one step before pairing, so -3 is read as no_device under
    // "Opening device".
    lib.new_status = -3;
    const Failure gone = failure_of([&] { native.connect("SER", "USB"); });
    EXPECT_EQ(gone.kind, "no_device");
    EXPECT_EQ(gone.operation, "Opening device");
}

// libimobiledevice's opening answers "no device" also when usbmuxd could not be asked. Only a
// lookup that answers without the phone, or usbmuxd gone with its last phone, is no phone; a
// lookup that fails is an unanswered request, and the phone is not opened at all.
TEST(NativeConnect, ALookupUsbmuxdNeverAnsweredIsATimeoutNotAMissingPhone) {
    struct Row {
        const char* name;
        int lookup;
        bool socket_absent;
        const char* kind;
        const char* text;
    };
    // The code in each text shows which answer was used. With the socket present, the lookup's -19
    // is reported as it is. With the socket absent, the same -19 gives way to -3, the code for no
    // phone. In the last row the lookup succeeds and -3 is reported.
    const Row rows[] = {
        {"usbmuxd never answers", -19, false, "timeout", "Your iPhone stopped responding. (Opening device, code -19)"},
        {"usbmuxd gone with the last phone", -19, true, "no_device",
         "No iPhone found. Plug it in with a USB cable and unlock it. (Opening device, code -3)"},
        {"usbmuxd lists no such phone", 0, false, "no_device",
         "No iPhone found. Plug it in with a USB cable and unlock it. (Opening device, code -3)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeNativeLibrary lib;
        lib.lookup_status = row.lookup;
        lib.new_status = -3;  // what libimobiledevice answers in all three
        NativeFunctions table = lib.table();
        // The two lambdas have different types, so the conditional has no common type for them.
        // The unary plus turns each into a plain function pointer of the same type.
        table.usbmux_socket_absent = row.socket_absent ? +[] { return true; } : +[] { return false; };
        _Native native(table);
        const Failure failed = failure_of([&] { native.connect("SER", "USB"); });
        EXPECT_EQ(failed.kind, row.kind);
        EXPECT_EQ(failed.text, row.text);
        EXPECT_EQ(failed.operation, "Opening device");
    }
}

// Follows one value request through its stages: the arguments, the XML size limit, parsing, and
// the two statuses that can stop it earlier. The free counters are running totals over the whole
// test.
TEST(NativeValue, DomainKeySizeLimitAndConversion) {
    FakeNativeLibrary lib;
    _Native native(lib.table());
    native.value(std::string(""), std::string("DiskUsage"));
    EXPECT_EQ(lib.last_domain, "(null)");  // an empty domain asks for the global one
    EXPECT_EQ(lib.last_key, "DiskUsage");
    native.value(std::string("com.apple.disk_usage"), std::nullopt);
    EXPECT_EQ(lib.last_domain, "com.apple.disk_usage");
    EXPECT_EQ(lib.last_key, "(null)");
    // Each of the two requests gave back both its XML text and its plist node.
    EXPECT_EQ(lib.xml_frees, 2);
    EXPECT_EQ(lib.plist_frees, 2);

    const std::string head = "<plist version=\"1.0\"><string>";
    const std::string tail = "</string></plist>";
    // Pads the text to exactly the limit. The head is 29 bytes and the tail 17, so 16777216 - 46 =
    // 16777170 letters go between them.
    lib.xml = head + std::string(_Native::MAX_VALUE_XML - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(lib.xml.size(), 16777216u);
    EXPECT_EQ(native.value(std::nullopt, std::nullopt).as_string()->size(), lib.xml.size() - head.size() - tail.size());
    // One more letter inside the string makes 16777217 bytes. The XML stays well formed, so the
    // size is the only reason to refuse it.
    lib.xml.insert(head.size(), "a");
    EXPECT_EQ(failure_of([&] { native.value(std::nullopt, std::nullopt); }).text, "Device details exceed size limit");
    EXPECT_EQ(lib.xml_frees, 4);

    // A key without a value is not a valid dictionary. The size is fine, so the failure comes from
    // parsing and is a plain exception. The plist node is still freed, the fifth time in five
    // requests.
    lib.xml = "<plist><dict><key>x</key></dict></plist>";
    EXPECT_EQ(failure_of([&] { native.value(std::nullopt, std::nullopt); }).kind, "");
    EXPECT_EQ(lib.plist_frees, 5);

    // The library yields no XML at all. That is reported under "Decoding device details", apart
    // from a refused request, which is "Reading device details" below, and the node is freed here
    // too.
    lib.conversion_gives_nothing = true;
    const Failure nothing = failure_of([&] { native.value(std::nullopt, std::nullopt); });
    EXPECT_EQ(nothing.kind, "other");
    EXPECT_EQ(nothing.operation, "Decoding device details");
    EXPECT_EQ(lib.plist_frees, 6);

    lib.get_value_status = -17;
    EXPECT_EQ(failure_of([&] { native.value(std::nullopt, std::nullopt); }).operation, "Reading device details");
}

// The service descriptor is needed only while the client is being created, so it is freed after a
// failed start as well as after a good one: one free, then two.
TEST(NativeAfc, StartFreesTheDescriptorAndMapsCodes) {
    FakeNativeLibrary lib;
    _Native native(lib.table());
    lib.afc_new_status = 8;
    const Failure failed = failure_of([&] { native.start_afc(); });
    EXPECT_EQ(failed.text, "Opening photo access" + ADVICE + " (Opening photo access, code 8)");
    EXPECT_EQ(lib.descriptor_frees, 1);
    lib.afc_new_status = 0;
    native.start_afc();
    EXPECT_EQ(lib.descriptor_frees, 2);
}

TEST(NativeAfc, ListingAndFileInformation) {
    FakeNativeLibrary lib;
    _Native native(lib.table());
    // The names "." and ".." come through unchanged, so leaving them out is up to the caller.
    lib.lists["/DCIM"] = {".", "..", "100APPLE"};
    EXPECT_EQ(native.listdir("/DCIM"), (std::vector<std::string>{".", "..", "100APPLE"}));

    // 999999 names are accepted and the next one, making 1000000, is refused. The three frees
    // counted below are /DCIM, the accepted /big and the refused /big.
    lib.lists["/big"] = std::vector<std::string>(999999, "n");
    EXPECT_EQ(native.listdir("/big").size(), 999999u);
    lib.lists["/big"].push_back("n");
    EXPECT_EQ(failure_of([&] { native.listdir("/big"); }).text, "Directory exceeds item limit");
    EXPECT_EQ(lib.dictionary_frees, 3);

    // File information arrives as one flat list of alternating keys and values. The second st_size
    // overwrites the first, so 12 becomes 34.
    lib.lists["/f"] = {"st_size", "12", "st_ifmt", "S_IFREG", "st_mtime", "1700000000123456789",
                       "st_birthtime", "1600000000000000001", "st_nlink", "1", "st_size", "34"};
    const afc_file_info info = native.stat("/f");
    EXPECT_EQ(info.size(), 34);  // the repeated key keeps its last value
    EXPECT_EQ(info.ifmt(), "S_IFREG");
    EXPECT_EQ(info.mtime_ns(), 1700000000123456789);
    EXPECT_EQ(info.birthtime_ns(), 1600000000000000001);

    // Three entries leave st_ifmt without a value, so the list can't be split into pairs and is
    // refused as a whole.
    lib.lists["/odd"] = {"st_size", "1", "st_ifmt"};
    EXPECT_EQ(failure_of([&] { native.stat("/odd"); }).text, "Invalid file metadata");
    lib.lists["/nan"] = {"st_size", "12x"};
    EXPECT_EQ(failure_of([&] { native.stat("/nan"); }).kind, "");
    // 0xC3 opens a two-byte UTF-8 character, but 0x28 is not a continuation byte, so the name
    // can't be decoded.
    lib.lists["/name"] = {"\xc3\x28"};
    EXPECT_EQ(failure_of([&] { native.listdir("/name"); }).kind, "");

    EXPECT_EQ(failure_of([&] { native.stat("/missing"); }).text, "Reading files" + ADVICE + " (Reading files, code 8)");
    // This status applies to the call itself, so even /DCIM, listed successfully above, now fails.
    lib.list_call_status = 30;
    EXPECT_EQ(failure_of([&] { native.listdir("/DCIM"); }).kind, "lost");
}

// A phone may send a whole number wider than 64 bits (a file dated after 2262-04-11 has an
// st_mtime of 2^63 ns or more). That is no error: the key keeps the phone's text, so the item has
// no date and a size that is not a number still fails the walk's size check. Only text that is not
// a whole number fails the request.
TEST(ReviewDeviceFileInfo, WholeNumbersBeyondSixtyFourBitsStayText) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> number;  // the value read, when it fits
        bool fails;
    };
    // The first rows sit on both ends of the 64-bit range, and the wide ones start one step
    // beyond. "99999999999999999999x" is both too wide and malformed: it must fail, so overflow
    // alone may not decide that a text is kept.
    const Case cases[] = {
        {"9223372036854775807", INT64_MAX, false},
        {"-9223372036854775808", INT64_MIN, false},
        {"+42", 42, false},
        {"9223372036854775808", std::nullopt, false},
        {"-9223372036854775809", std::nullopt, false},
        {"+340282366920938463463374607431768211456", std::nullopt, false},
        {"12x", std::nullopt, true},
        {"99999999999999999999x", std::nullopt, true},
        {"", std::nullopt, true},
        {"-", std::nullopt, true},
        {"1.5", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeNativeLibrary lib;
        _Native native(lib.table());
        for (const char* key : {"st_mtime", "st_size"}) {
            lib.lists["/f"] = {"st_ifmt", "S_IFREG", key, c.text};
            if (c.fails) {
                EXPECT_EQ(failure_of([&] { native.stat("/f"); }).kind, "") << key;
                continue;
            }
            const afc_file_info info = native.stat("/f");
            // A value is held in one form only: as a number when it fits, otherwise as text. For
            // "+42", number gives 42 and get gives nothing; for 9223372036854775808 it is the
            // reverse.
            EXPECT_EQ(info.number(key), c.number) << key;
            EXPECT_EQ(info.get(key), c.number ? std::nullopt : std::optional<std::string>(c.text)) << key;
            // What crosses the worker pipe comes back the same.
            EXPECT_EQ(file_info_from_value(to_value(info)), info) << key;
        }
    }
}

TEST(NativeAfc, OpenReadCloseValidation) {
    FakeNativeLibrary lib;
    _Native native(lib.table());
    // Only reading modes are let through, and the match is exact: "R" and the empty mode are
    // refused along with the writing ones.
    for (const char* mode : {"w", "r+", "a", "wb", "R", ""}) {
        EXPECT_EQ(failure_of([&] { native.fopen("/f", mode); }).text, "Kestrelyn only reads the phone") << mode;
    }
    EXPECT_EQ(lib.last_mode, 0);  // none reached the phone
    const auto handle = native.fopen("/f", "rb");
    EXPECT_EQ(lib.last_mode, 1);
    // A read must ask for 1 to 4194304 bytes. 4194305 is one above the limit.
    for (std::int64_t count : {0LL, -1LL, 4194305LL}) {
        EXPECT_EQ(failure_of([&] { native.fread(handle, count); }).text, "Invalid read size") << count;
    }
    lib.file = std::string(4194304, 'z');
    EXPECT_EQ(native.fread(handle, 4194304).size(), 4194304u);
    EXPECT_TRUE(native.fread(handle, 10).empty());  // end of file

    lib.file = "abc";
    native.fopen("/f", "r");
    // The library claims more bytes than the 4 asked for. Such a length can't be true of the
    // buffer, so the read is refused instead of being cut down.
    lib.read_overreport = 20;
    EXPECT_EQ(failure_of([&] { native.fread(handle, 4); }).text, "Invalid read length");
    lib.read_overreport = 0;
    // Success with bytes, but the connection behind it is gone: the read fails as lost.
    native.fopen("/f", "r");
    lib.tell_status = 30;
    const Failure dropped = failure_of([&] { native.fread(handle, 2); });
    EXPECT_EQ(dropped.kind, "lost");
    EXPECT_EQ(dropped.operation, "Reading photo");
    // Cleared so that the next failure comes from the read's own status and not from the position
    // check after it.
    lib.tell_status = 0;
    lib.read_status = 30;
    EXPECT_EQ(failure_of([&] { native.fread(handle, 4); }).kind, "lost");
    // Closing checks its status too: 12 is reported as a timeout, under the operation "Closing
    // photo".
    lib.close_status = 12;
    const Failure closing = failure_of([&] { native.fclose(handle); });
    EXPECT_EQ(closing.kind, "timeout");
    EXPECT_EQ(closing.operation, "Closing photo");
}

TEST(NativeClose, FreesOnlyWhatWasOpenedInOrder) {
    {
        // The inner scope ends the _Native before the check, so its destructor has run, and with
        // nothing opened it frees nothing.
        FakeNativeLibrary lib;
        { _Native native(lib.table()); }
        EXPECT_TRUE(lib.freed.empty());
    }
    {
        FakeNativeLibrary lib;
        // Pairing fails after the device was opened, so the device is the one thing to free. The
        // second close finds nothing left and must not free it again.
        lib.handshake_status = -19;
        _Native native(lib.table());
        EXPECT_EQ(failure_of([&] { native.connect("S", "USB"); }).kind, "trust_pending");
        native.close();
        native.close();
        EXPECT_EQ(lib.freed, std::vector<std::string>{"device"});
    }
    {
        FakeNativeLibrary lib;
        _Native native(lib.table());
        native.connect("S", "USB");
        native.start_afc();
        native.close();
        // Release runs opposite to opening: the file client first, then the lockdown client, and
        // last the device both were built on.
        EXPECT_EQ(lib.freed, (std::vector<std::string>{"afc", "lockdown", "device"}));
    }
}

}  // namespace
}  // namespace ky::device_link
