#pragma once
// A table of native functions that plays libimobiledevice and libplist in memory, for tests of
// _Native and of the worker processes. One library per process (the functions are plain C
// function pointers and reach their state through `FakeNativeLibrary::current`).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device/native_functions.h"

namespace ky::device_link::testing {

struct FakeNativeLibrary {
    // Listing
    int list_status = 0;
    int list_count_override = -2;  // -2: the number of `devices`; anything else is reported as the count
    std::vector<std::pair<std::string, int>> devices;  // udid, conn_type
    int list_frees = 0;
    // Connecting
    int lookup_status = 1;  // usbmuxd's answer to the lookup of the phone
    int new_status = 0;
    int handshake_status = 0;
    int last_options = 0;
    std::string last_udid;
    // Values
    int get_value_status = 0;
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceName</key>"
                      "<string>Fake</string></dict></plist>";
    bool conversion_gives_nothing = false;
    std::string last_domain = "?", last_key = "?";
    int xml_frees = 0, plist_frees = 0;
    // AFC
    int start_service_status = 0, afc_new_status = 0;
    int descriptor_frees = 0;
    std::map<std::string, std::vector<std::string>> lists;  // path -> strings for both list calls
    int list_call_status = 0;
    int dictionary_frees = 0;
    int open_status = 0, read_status = 0, close_status = 0;
    int last_mode = 0;
    std::string file = "0123456789";
    std::uint64_t position = 0;
    std::uint32_t read_overreport = 0;  // added to the bytes-read count
    int tell_status = 0;                // the check after a read
    bool block_reads = false;           // a read never returns (a stalled phone)
    double listing_delay_seconds = 0;   // a listing takes this long
    // close order
    std::vector<std::string> freed;

    // The table; makes this library the current one.
    NativeFunctions table();
    static FakeNativeLibrary* current;
};

}  // namespace ky::device_link::testing
