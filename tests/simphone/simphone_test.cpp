// The simulated phone against the real, installed libimobiledevice: listing, the lockdown
// handshake with TLS, AFC reads over USB and Network, the pairing faults, unplugging, drops,
// stalls, file changes and corruption, many clients at once, and the program as a child process.

#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"

namespace ky::simphone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The scenario files that tests load must give their phone this udid too, because the tests open
// it and set its faults by this value.
const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::filesystem::path SCENARIOS = SIMPHONE_SCENARIOS;

// One identity for the whole test program: key generation is the slow part of a start.
std::shared_ptr<const Identity> shared_identity() {
    static const std::shared_ptr<const Identity> identity = Identity::generate();
    return identity;
}

// Fills the file with pseudo-random bytes and returns them for comparison. The standard fixes the
// output of mt19937 for a given seed, so a seed and a size give the same file on each run.
std::string write_file(const std::filesystem::path& path, size_t size, unsigned seed) {
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes) byte = static_cast<char>(random());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a phone can serve it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A started phone with its own socket, and USBMUXD_SOCKET_ADDRESS pointing at it.
class SimPhoneTest : public ::testing::Test {
protected:
    // Writing to a socket that the phone has closed raises SIGPIPE, whose default action would end
    // the whole test program. The drop and unplug tests make such closed sockets on purpose.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // as every libimobiledevice client must

    // To start a second phone in one test, reset phone_ first: the assignment destroys the old
    // phone only after the new one has tried to bind the same two socket paths.
    void start(Scenario scenario) {
        phone_ = SimPhone::start({.scenario = std::move(scenario),
                                  .socket_path = dir_ / "usbmuxd.sock",
                                  .control_path = dir_ / "control.sock",
                                  .identity = shared_identity()});
        env_.reset();  // restores the old value first, so the new one is not undone below
        env_ = std::make_unique<testing::ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
    }

    void start_default(std::vector<Transport> connections = {Transport::usb}) {
        media_ = dir_ / "media";
        // The size is 5242897 bytes, more than the 4194304 that read_all asks for by default, so a
        // whole read needs at least two requests with data and the last of them comes back short.
        big_ = write_file(media_ / "DCIM/100APPLE/IMG_0001.HEIC", 5 * 1024 * 1024 + 17, 1);
        write_file(media_ / "DCIM/100APPLE/IMG_0002.JPG", 1000, 2);
        write_file(media_ / "DCIM/101APPLE/IMG_0101.MOV", 70000, 3);
        Scenario scenario;
        scenario.phones.push_back(make_phone(UDID, media_, {{"DeviceName", "Test iPhone"}}));
        scenario.phones.back().connections = std::move(connections);
        start(std::move(scenario));
    }

    // Members are destroyed from the last to the first: the environment variable is restored, then
    // the phone stops, and the folder with its sockets and media goes last. Keep dir_ above
    // phone_.
    testing::TempDir dir_;
    std::filesystem::path media_;
    std::string big_;
    std::unique_ptr<SimPhone> phone_;
    std::unique_ptr<testing::ScopedEnv> env_;
};

// The device list as (udid, connection type) pairs.
std::vector<std::pair<std::string, int>> listed() {
    idevice_info_t* list = nullptr;
    int count = 0;
    std::vector<std::pair<std::string, int>> result;
    // A failed query gives the same empty result as a list without devices.
    if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) return result;
    // The order of the library's list is kept, and tests compare it. The udid is copied into a
    // std::string, so the result outlives the free below.
    for (int i = 0; i < count; ++i) result.emplace_back(list[i]->udid, static_cast<int>(list[i]->conn_type));
    idevice_device_list_extended_free(list);
    return result;
}

// A device, its lockdown client and its AFC client, freed in reverse order.
struct Client {
    // Null marks a handle that was not opened, so close() also works after an open that failed
    // halfway.
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;

    ~Client() { close(); }
    void close() {
        // The AFC and lockdown clients use the device, so they are freed before it. The pointers
        // are then cleared because the destructor calls close() again after a test has called it.
        if (afc) afc_client_free(afc);
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
        afc = nullptr;
        lockdown = nullptr;
        device = nullptr;
    }

    idevice_error_t open_device(Transport transport) {
        // The lookup option limits the search to one connection type. A phone attached both ways
        // has the same udid twice, and the option is what picks the entry.
        return idevice_new_with_options(&device, UDID.c_str(),
                                        transport == Transport::usb ? IDEVICE_LOOKUP_USBMUX : IDEVICE_LOOKUP_NETWORK);
    }
    lockdownd_error_t handshake() { return lockdownd_client_new_with_handshake(device, &lockdown, "simphone-test"); }
    lockdownd_error_t start_afc() {
        lockdownd_service_descriptor_t service = nullptr;
        const lockdownd_error_t started = lockdownd_start_service(lockdown, "com.apple.afc", &service);
        if (started != LOCKDOWN_E_SUCCESS) return started;
        const afc_error_t opened = afc_client_new(device, service, &afc);
        // The descriptor belongs to the caller whether or not the AFC client opened, so it is
        // freed before the result is looked at.
        lockdownd_service_descriptor_free(service);
        // AFC failures are folded into one lockdown code so that the function has a single result
        // type; the exact AFC status is lost here.
        return opened == AFC_E_SUCCESS ? LOCKDOWN_E_SUCCESS : LOCKDOWN_E_MUX_ERROR;
    }
    // Device, handshake and AFC, asserting each step.
    void open(Transport transport = Transport::usb) {
        // A failing ASSERT returns from open() alone, not from the test. Callers therefore wrap
        // the call in ASSERT_NO_FATAL_FAILURE or check afc afterwards.
        ASSERT_EQ(open_device(transport), IDEVICE_E_SUCCESS);
        ASSERT_EQ(handshake(), LOCKDOWN_E_SUCCESS);
        ASSERT_EQ(start_afc(), LOCKDOWN_E_SUCCESS);
    }

    std::vector<std::string> strings(afc_error_t (*call)(afc_client_t, const char*, char***), const std::string& path,
                                     afc_error_t* status = nullptr) {
        // Serves the AFC calls that return a null-terminated array of strings: a directory
        // listing, or file information as alternating keys and values. The pointer may still be
        // null after a failure, which the loop and the free both check.
        char** list = nullptr;
        const afc_error_t result = call(afc, path.c_str(), &list);
        if (status) *status = result;
        std::vector<std::string> items;
        for (char** item = list; item && *item; ++item) items.emplace_back(*item);
        if (list) afc_dictionary_free(list);
        return items;
    }
    std::string info(const std::string& path, const std::string& key) {
        const auto items = strings(afc_get_file_info, path);
        // Keys sit at even indexes with their value right behind them. The bound i + 1 keeps a key
        // without a value from reading past the end; an unknown key or a failed call gives an
        // empty string.
        for (size_t i = 0; i + 1 < items.size(); i += 2)
            if (items[i] == key) return items[i + 1];
        return {};
    }
    // Reads a whole file in chunks; the status of the first failing call, else of the close.
    afc_error_t read_all(const std::string& path, std::string& out, uint32_t chunk = 4 * 1024 * 1024) {
        uint64_t handle = 0;
        if (const auto opened = afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle); opened != AFC_E_SUCCESS)
            return opened;
        // Bytes are appended to out, so the caller passes an empty string to get just this file.
        std::string buffer(chunk, '\0');
        for (;;) {
            uint32_t got = 0;
            const afc_error_t read = afc_file_read(afc, handle, buffer.data(), chunk, &got);
            if (read != AFC_E_SUCCESS) return read;
            // Success with zero bytes is how AFC reports the end of the file.
            if (got == 0) break;
            out.append(buffer.data(), got);
        }
        return afc_file_close(afc, handle);
    }
};

TEST(SimPhoneFaults, JsonRoundTripsAndPatchesReplaceOrClearWholeFaults) {
    // The text must already be in the form that faults_to_json writes, because the round trip is
    // compared as a whole.
    const json full = {{"locked", true},
                       {"trust", "denied"},
                       {"no_pair_record", true},
                       {"refuse_service", "InvalidService"},
                       {"drop", {{"service", "any"}, {"after_bytes", 7}, {"times", 2}}},
                       {"stall", {{"service", "lockdown"}, {"after_requests", 3}}},
                       {"delay_ms", {{"afc", 2}}},
                       {"byte_rate", 100000},
                       {"held_reads",
                        {{"after_reads", 4}, {"ms", 10}, {"every", 3}, {"every_ms", 20}, {"most_bytes", 1}, {"for_ms", 80}}},
                       {"change_file", {{{"path", "/a"}, {"after_stats", 2}, {"grow_bytes", -5}, {"mtime_shift_ns", 9}}}},
                       {"corrupt", {{{"path", ""}, {"offset", 4}}}}};
    const Faults faults = faults_from_json(full);
    EXPECT_EQ(faults_to_json(faults), full);
    // "any" is stored as no service at all, which is how a drop applies to more than one service.
    EXPECT_FALSE(faults.drop->service.has_value());

    // A patch replaces a whole fault (no merging inside it) and null clears one.
    const Faults patched = patch_faults(faults, {{"drop", {{"after_requests", 1}}}, {"locked", nullptr}});
    // The old drop had service "any" and after_bytes 7. The new one names neither, so its service
    // falls back to afc and the byte limit is gone, while trust, absent from the patch, keeps its
    // value.
    EXPECT_FALSE(patched.locked);
    EXPECT_EQ(patched.drop->service, Service::afc);
    EXPECT_FALSE(patched.drop->after_bytes.has_value());
    EXPECT_EQ(patched.drop->after_requests, 1u);
    EXPECT_EQ(patched.trust, Trust::denied);

    // In order: an unknown key, an unknown word, a drop without a condition that triggers it, an
    // unknown service, a delay that is not a number, and two counts that must not be zero.
    for (const json& bad : {json{{"lockd", true}}, json{{"trust", "maybe"}}, json{{"drop", {{"service", "afc"}}}},
                            json{{"stall", {{"service", "usb"}}}}, json{{"delay_ms", {{"afc", "slow"}}}},
                            json{{"held_reads", {{"every", 0}}}}, json{{"held_reads", {{"most_bytes", 0}}}}})
        EXPECT_THROW(faults_from_json(bad), Error) << bad.dump();
}

TEST_F(SimPhoneTest, UsbAndNetworkEntriesServeTheHandshakeAndByteIdenticalReads) {
    start_default({Transport::usb, Transport::network});
    const auto devices = listed();
    // One phone appears once per attachment under the same udid, in the order the scenario gives
    // its connections.
    EXPECT_EQ(devices, (std::vector<std::pair<std::string, int>>{{UDID, CONNECTION_USBMUXD}, {UDID, CONNECTION_NETWORK}}));

    for (Transport transport : {Transport::usb, Transport::network}) {
        SCOPED_TRACE(transport_name(transport));
        Client client;
        ASSERT_NO_FATAL_FAILURE(client.open(transport));
        // The comparison is ordered, so the phone has to list the two dot entries first and the
        // folders in this sequence.
        EXPECT_EQ(client.strings(afc_read_directory, "/DCIM"), (std::vector<std::string>{".", "..", "100APPLE", "101APPLE"}));
        EXPECT_EQ(client.info("/DCIM/100APPLE/IMG_0002.JPG", "st_size"), "1000");
        EXPECT_EQ(client.info("/DCIM/100APPLE", "st_ifmt"), "S_IFDIR");
        std::string data;
        ASSERT_EQ(client.read_all("/DCIM/100APPLE/IMG_0001.HEIC", data), AFC_E_SUCCESS);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print two strings of about 5 MB on a
        // mismatch; the size is printed instead.
        EXPECT_TRUE(data == big_) << "read " << data.size() << " bytes";
        EXPECT_EQ(phone_->open_connections(UDID, Service::afc), 1);
        client.close();
        // The phone notices a closed client in its own threads, a moment after close() returns.
        // Waiting here also keeps the first client out of the count of 1 that the second pass
        // expects.
        EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5s));
    }
}

TEST_F(SimPhoneTest, LockdownValuesAndDomainsComeFromTheScenario) {
    start(Scenario::load(SCENARIOS / "one-usb.json"));
    Client client;
    ASSERT_EQ(client.open_device(Transport::usb), IDEVICE_E_SUCCESS);
    ASSERT_EQ(client.handshake(), LOCKDOWN_E_SUCCESS);
    char* name = nullptr;
    ASSERT_EQ(lockdownd_get_device_name(client.lockdown, &name), LOCKDOWN_E_SUCCESS);
    EXPECT_STREQ(name, "Test iPhone");
    // The library allocates the name with malloc and leaves it to the caller to free.
    std::free(name);
    plist_t battery = nullptr;
    // A null domain asks for the global values; further down, a domain with a null key asks for
    // the whole domain and gets a dictionary.
    ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, "BatteryCurrentCapacity", &battery), LOCKDOWN_E_SUCCESS);
    uint64_t level = 0;
    plist_get_uint_val(battery, &level);
    plist_free(battery);
    EXPECT_EQ(level, 76u);
    plist_t disk = nullptr;
    ASSERT_EQ(lockdownd_get_value(client.lockdown, "com.apple.disk_usage", nullptr, &disk), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(plist_get_node_type(disk), PLIST_DICT);
    plist_free(disk);
    plist_t missing = nullptr;
    EXPECT_EQ(lockdownd_get_value(client.lockdown, nullptr, "NoSuchKey", &missing), LOCKDOWN_E_MISSING_VALUE);
}

TEST_F(SimPhoneTest, PairingFaultsGiveTheirLockdownCodes) {
    const std::vector<std::pair<std::string, lockdownd_error_t>> cases = {
        {"locked.json", LOCKDOWN_E_PASSWORD_PROTECTED},                // -17
        {"trust-pending.json", LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},  // -19
        {"trust-denied.json", LOCKDOWN_E_USER_DENIED_PAIRING},         // -18
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        start(Scenario::load(SCENARIOS / file));
        for (bool paired : {true, false}) {
            // With a pair record the phone refuses the session; without one, the pairing.
            phone_->set_fault(UDID, {{"no_pair_record", !paired}});
            Client client;
            ASSERT_EQ(client.open_device(Transport::usb), IDEVICE_E_SUCCESS);
            EXPECT_EQ(client.handshake(), expected) << (paired ? "paired" : "unpaired");
        }
        phone_.reset();
    }
}

TEST_F(SimPhoneTest, MissingPairRecordIsRepairedByPairingAndRefusedServiceFails) {
    start_default();
    phone_->set_fault(UDID, {{"no_pair_record", true}});
    Client client;
    ASSERT_EQ(client.open_device(Transport::usb), IDEVICE_E_SUCCESS);
    EXPECT_EQ(client.handshake(), LOCKDOWN_E_SUCCESS);  // the client paired and saved a new record
    phone_->set_fault(UDID, {{"refuse_service", "ServiceProhibited"}});
    lockdownd_service_descriptor_t service = nullptr;
    // The refusal is applied before the service name is judged, so a known and an unknown service
    // get the same code. Only after the fault is cleared does the unknown name give its own error,
    // in the same lockdown session.
    EXPECT_EQ(lockdownd_start_service(client.lockdown, "com.apple.afc", &service), LOCKDOWN_E_SERVICE_PROHIBITED);
    EXPECT_EQ(lockdownd_start_service(client.lockdown, "com.apple.unknown", &service), LOCKDOWN_E_SERVICE_PROHIBITED);
    phone_->set_fault(UDID, {{"refuse_service", nullptr}});
    EXPECT_EQ(lockdownd_start_service(client.lockdown, "com.apple.unknown", &service), LOCKDOWN_E_INVALID_SERVICE);
}

TEST_F(SimPhoneTest, AfcAnswersWithTheRealStatusCodes) {
    start_default();
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    afc_error_t status = AFC_E_SUCCESS;
    client.strings(afc_read_directory, "/DCIM/NOPE", &status);
    EXPECT_EQ(status, AFC_E_OBJECT_NOT_FOUND);
    client.strings(afc_read_directory, "/DCIM/100APPLE/IMG_0002.JPG", &status);
    EXPECT_EQ(status, AFC_E_READ_ERROR);
    // A path that climbs above the served folder is answered as if nothing were there.
    client.strings(afc_get_file_info, "/../etc/passwd", &status);
    EXPECT_EQ(status, AFC_E_OBJECT_NOT_FOUND);
    uint64_t handle = 0;
    EXPECT_EQ(afc_file_open(client.afc, "/DCIM/100APPLE", AFC_FOPEN_RDONLY, &handle), AFC_E_OBJECT_IS_DIR);
    // The phone serves its folder read-only: opening for writing, removing and making a directory
    // are all refused with the same permission code.
    EXPECT_EQ(afc_file_open(client.afc, "/DCIM/100APPLE/IMG_0002.JPG", AFC_FOPEN_RW, &handle), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_remove_path(client.afc, "/DCIM/100APPLE/IMG_0002.JPG"), AFC_E_PERM_DENIED);
    // Opening a FIFO for reading normally blocks until a writer comes, and this one has none. The
    // phone must report its type but refuse the open, or the client would wait for a reply.
    ASSERT_EQ(::mkfifo((media_ / "DCIM/100APPLE/IMG_0009.JPG").c_str(), 0600), 0);
    EXPECT_EQ(client.info("/DCIM/100APPLE/IMG_0009.JPG", "st_ifmt"), "S_IFIFO");
    EXPECT_EQ(afc_file_open(client.afc, "/DCIM/100APPLE/IMG_0009.JPG", AFC_FOPEN_RDONLY, &handle), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_make_directory(client.afc, "/DCIM/NEW"), AFC_E_PERM_DENIED);
    char** info = nullptr;
    ASSERT_EQ(afc_get_device_info(client.afc, &info), AFC_E_SUCCESS);
    EXPECT_STREQ(info[0], "Model");
    afc_dictionary_free(info);
    const auto stat = client.strings(afc_get_file_info, "/DCIM/100APPLE/IMG_0002.JPG");
    std::vector<std::string> keys;
    for (size_t i = 0; i < stat.size(); i += 2) keys.push_back(stat[i]);
    // The order matters as well as the names: other tests take st_size from index 1 and st_mtime
    // from index 9 of the same list.
    EXPECT_EQ(keys, (std::vector<std::string>{"st_size", "st_blocks", "st_nlink", "st_ifmt", "st_mtime", "st_birthtime"}));
    const auto mtime = std::filesystem::last_write_time(media_ / "DCIM/100APPLE/IMG_0002.JPG");
    // file_clock may count from another epoch than Unix time, so the time goes through to_sys
    // before it is compared with st_mtime, which is in nanoseconds since 1970.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(mtime).time_since_epoch());
    EXPECT_EQ(client.info("/DCIM/100APPLE/IMG_0002.JPG", "st_mtime"), std::to_string(ns.count()));
}

TEST_F(SimPhoneTest, UnplugDuringAReadFailsTheReadAndRemovesTheDevice) {
    start_default();
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    uint64_t handle = 0;
    ASSERT_EQ(afc_file_open(client.afc, "/DCIM/100APPLE/IMG_0001.HEIC", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
    // Hold the read on the phone, so that the unplug lands while it is in flight.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 1}}}});
    // The read blocks until the unplug, so it needs its own thread. It uses client and handle by
    // reference, and this thread leaves both alone until read.get() returns.
    auto read = std::async(std::launch::async, [&] {
        std::string buffer(1 << 20, '\0');
        uint32_t got = 0;
        return afc_file_read(client.afc, handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
    });
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, 10s));
    phone_->unplug(UDID);
    EXPECT_EQ(read.get(), AFC_E_MUX_ERROR);  // 30
    EXPECT_TRUE(listed().empty());
    // The handle is tied to the closed connection, so even closing it fails.
    EXPECT_EQ(afc_file_close(client.afc, handle), AFC_E_MUX_ERROR);
    client.close();
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5s));

    // Faults belong to the phone and outlive an unplug. With the stall left in place, the second
    // client's open would pass and its read would be held.
    phone_->set_fault(UDID, {{"stall", nullptr}});
    phone_->plug(UDID);
    EXPECT_EQ(listed().size(), 1u);
    Client again;
    ASSERT_NO_FATAL_FAILURE(again.open());
    std::string data;
    EXPECT_EQ(again.read_all("/DCIM/100APPLE/IMG_0002.JPG", data), AFC_E_SUCCESS);
    EXPECT_EQ(data, ky::testing::read_file(media_ / "DCIM/100APPLE/IMG_0002.JPG"));
}

// What afc_file_read returns when the phone drops the connection, as the device layer sees it.
TEST_F(SimPhoneTest, DroppedConnectionsGiveTheseReadResults) {
    start_default();
    struct Case {
        const char* name;
        json drop;
        afc_error_t first_read;  // status of the read that meets the drop
        bool whole_count;        // it claims the whole chunk although the bytes never came
    };
    const std::vector<Case> cases = {
        // open (request 1) answered, the read (request 2) gets no reply at all
        {"between requests", {{"service", "afc"}, {"after_requests", 1}, {"times", 1}}, AFC_E_MUX_ERROR, false},
        // the reply header arrives, then half of its payload, then the connection closes
        {"inside the data", {{"service", "afc"}, {"in_read_data", true}, {"times", 1}}, AFC_E_SUCCESS, true},
        // cut inside the read reply's 40-byte header (after the 48-byte open reply and 20 header bytes)
        {"inside the header", {{"service", "afc"}, {"after_bytes", 48 + 20}, {"times", 1}}, AFC_E_MUX_ERROR, false},
        // cut at an exact byte: the 48-byte open reply, the 40-byte read header and 1000 data bytes
        {"after N bytes", {{"service", "afc"}, {"after_bytes", 48 + 40 + 1000}, {"times", 1}}, AFC_E_SUCCESS, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Client client;
        ASSERT_NO_FATAL_FAILURE(client.open());
        // Set before the file is opened, so that the open is request 1 and its reply supplies the
        // first 48 bytes that the cases count.
        phone_->set_fault(UDID, {{"drop", item.drop}});
        uint64_t handle = 0;
        ASSERT_EQ(afc_file_open(client.afc, "/DCIM/100APPLE/IMG_0001.HEIC", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
        const uint32_t chunk = 1 << 20;
        std::string buffer(chunk, '\0');
        uint32_t got = 0;
        EXPECT_EQ(afc_file_read(client.afc, handle, buffer.data(), chunk, &got), item.first_read);
        if (item.whole_count) {
            // The count comes from the length the reply header announces, not from what arrived.
            // In the last case 48 + 40 + 1000 bytes were sent, so got says 1048576 although 1000
            // data bytes came. The caller learns of the loss only from the next call.
            EXPECT_EQ(got, chunk);
        }
        EXPECT_EQ(afc_file_close(client.afc, handle), AFC_E_MUX_ERROR);  // every later call: 30
        // The fault has to be gone by now, or it could also hit the client of the next case.
        EXPECT_FALSE(phone_->faults(UDID).drop.has_value());             // "times": 1 used it up
    }
}

TEST_F(SimPhoneTest, ChangedAndCorruptedFilesReadBackDifferently) {
    start_default();
    const std::string path = "/DCIM/100APPLE/IMG_0002.JPG";
    // With after_stats 1 the first query is answered from the real file and later ones with the
    // change: 1000 + 24 gives a size of 1024.
    phone_->set_fault(UDID, {{"change_file", {{{"path", path}, {"after_stats", 1}, {"grow_bytes", 24}, {"mtime_shift_ns", 5}}}},
                             {"corrupt", {{{"path", "/DCIM/101APPLE/IMG_0101.MOV"}, {"offset", 100}, {"times", 1}}}}});
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    const auto scanned = client.strings(afc_get_file_info, path);  // the scan sees the file as it is
    const auto copied = client.strings(afc_get_file_info, path);   // the copy sees it changed
    // Six keys with their values make 12 strings. The size is asserted because the lines below
    // index up to 9.
    ASSERT_EQ(scanned.size(), 12u);
    ASSERT_EQ(copied.size(), 12u);
    EXPECT_EQ(scanned[1], "1000");
    EXPECT_EQ(copied[1], "1024");
    EXPECT_EQ(std::stoll(copied[9]), std::stoll(scanned[9]) + 5);  // st_mtime
    std::string data;
    ASSERT_EQ(client.read_all(path, data), AFC_E_SUCCESS);
    // The reads agree with the changed size: the 1000 real bytes come first, followed by 24 added
    // ones.
    EXPECT_EQ(data.size(), 1024u);
    EXPECT_EQ(data.substr(0, 1000), ky::testing::read_file(media_ / "DCIM/100APPLE/IMG_0002.JPG"));

    const std::string original = ky::testing::read_file(media_ / "DCIM/101APPLE/IMG_0101.MOV");
    std::string corrupted;
    // Chunks of 4096 split the 70000 bytes into at least 18 reads, and offset 100 falls in the
    // first, so the offset counts from the start of the file.
    ASSERT_EQ(client.read_all("/DCIM/101APPLE/IMG_0101.MOV", corrupted, 4096), AFC_E_SUCCESS);
    ASSERT_EQ(corrupted.size(), original.size());
    EXPECT_NE(corrupted[100], original[100]);
    // Putting the one byte back must make the contents equal, which proves that no other byte was
    // touched.
    corrupted[100] = original[100];
    EXPECT_EQ(corrupted, original);
    std::string again;
    ASSERT_EQ(client.read_all("/DCIM/101APPLE/IMG_0101.MOV", again), AFC_E_SUCCESS);
    EXPECT_EQ(again, original);  // "times": 1
}

TEST_F(SimPhoneTest, ManyClientsReadAtOnce) {
    start_default();
    constexpr int CLIENTS = 8;
    std::vector<std::future<std::string>> reads;
    for (int i = 0; i < CLIENTS; ++i)
        reads.push_back(std::async(std::launch::async, [] {
            Client client;
            // A failing ASSERT inside open() cannot end this lambda, so the next check looks at
            // afc before using it.
            client.open();
            std::string data;
            // The word can never equal the 5 MB of expected data, so a failed client shows up in
            // the comparison below.
            if (!client.afc || client.read_all("/DCIM/100APPLE/IMG_0001.HEIC", data, 1 << 20) != AFC_E_SUCCESS) return std::string("failed");
            return data;
        }));
    for (auto& read : reads) EXPECT_TRUE(read.get() == big_);
    // The clients are destroyed before their futures become ready, so what remains is for the
    // phone's threads to notice the closed connections.
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5s));
}

TEST_F(SimPhoneTest, ListenersSeeUnplugAndPlugPerConnectionType) {
    start_default({Transport::usb, Transport::network});
    struct Events {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<int, int>> seen;  // (event, connection type)
    } events;
    ASSERT_EQ(idevice_event_subscribe(
                  [](const idevice_event_t* event, void* data) {
                      auto* sink = static_cast<Events*>(data);
                      // The library calls back on its own thread while the test waits, so seen is
                      // touched only under the mutex.
                      std::lock_guard lock(sink->mutex);
                      if (event->udid == UDID) sink->seen.emplace_back(event->event, static_cast<int>(event->conn_type));
                      sink->changed.notify_all();
                  },
                  &events),
              IDEVICE_E_SUCCESS);
    auto wait_for = [&](size_t count) {
        std::unique_lock lock(events.mutex);
        // Returns false after 10 seconds. More events than asked for also satisfy it; the exact
        // comparison at the end catches extra ones.
        return events.changed.wait_for(lock, 10s, [&] { return events.seen.size() >= count; });
    };
    // Subscribing reports the devices already attached, so two add events come without a plug.
    ASSERT_TRUE(wait_for(2));
    phone_->unplug(UDID, Transport::network);
    ASSERT_TRUE(wait_for(3));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, int>>{{UDID, CONNECTION_USBMUXD}}));
    Client network;
    // The USB entry is still listed, but a lookup limited to Network must not fall back to it.
    ASSERT_EQ(network.open_device(Transport::network), IDEVICE_E_NO_DEVICE);
    // No connection type means both, yet USB was never unplugged, so just the Network one may be
    // announced. A second USB event would break the expected list.
    phone_->plug(UDID);
    ASSERT_TRUE(wait_for(4));
    // The callback writes into the local events object, so it has to be unsubscribed before that
    // goes out of scope.
    ASSERT_EQ(idevice_event_unsubscribe(), IDEVICE_E_SUCCESS);
    const std::vector<std::pair<int, int>> expected = {{IDEVICE_DEVICE_ADD, CONNECTION_USBMUXD},
                                                       {IDEVICE_DEVICE_ADD, CONNECTION_NETWORK},
                                                       {IDEVICE_DEVICE_REMOVE, CONNECTION_NETWORK},
                                                       {IDEVICE_DEVICE_ADD, CONNECTION_NETWORK}};
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.seen, expected);
    Client again;
    ASSERT_NO_FATAL_FAILURE(again.open(Transport::network));
}

TEST_F(SimPhoneTest, AStallHoldsTheReplyUntilCleared) {
    start_default();
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    // With 0 no request is let through, so the very first one, the open inside read_all, is held.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
    auto read = std::async(std::launch::async, [&] {
        std::string data;
        const afc_error_t status = client.read_all("/DCIM/100APPLE/IMG_0002.JPG", data);
        return std::make_pair(status, data);
    });
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, 10s));
    EXPECT_EQ(phone_->control({{"cmd", "status"}})["phones"][0]["stalled_requests"], 1);
    // Clearing the stall releases the held request with its normal answer. It must come before
    // read.get(), which would otherwise wait for a reply that is being held.
    phone_->set_fault(UDID, {{"stall", nullptr}});
    const auto [status, data] = read.get();
    EXPECT_EQ(status, AFC_E_SUCCESS);
    EXPECT_EQ(data, ky::testing::read_file(media_ / "DCIM/100APPLE/IMG_0002.JPG"));
}

TEST_F(SimPhoneTest, TheProgramRunsAsAChildAndObeysItsControlSocket) {
    auto process = SimPhoneProcess::start(SIMPHONE_PROGRAM, SCENARIOS / "one-usb.json", dir_ / "child.sock",
                                          dir_ / "child.control");
    // Declared after process, so the variable is restored before the child is stopped. The
    // fixture's phone_ and env_ are not used in this test.
    testing::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", process->usbmuxd_socket_address().c_str());
    EXPECT_EQ(process->ready_report()["phones"][0]["udid"], UDID);
    EXPECT_EQ(listed().size(), 1u);
    {
        // The inner scope frees the client's handles before the phone is unplugged.
        Client client;
        ASSERT_NO_FATAL_FAILURE(client.open());
        std::string data;
        ASSERT_EQ(client.read_all("/DCIM/100APPLE/IMG_0003.MOV", data), AFC_E_SUCCESS);
        EXPECT_EQ(data, ky::testing::read_file(SCENARIOS / "media/one-usb/DCIM/100APPLE/IMG_0003.MOV"));
    }
    process->control({{"cmd", "unplug"}, {"udid", UDID}});
    EXPECT_TRUE(listed().empty());
    // The program answers with a refusal, which ControlClient::send turns into an Error. The child
    // keeps running, as the next command shows.
    EXPECT_THROW(process->control({{"cmd", "set_fault"}, {"fault", {{"no_such_fault", 1}}}}), Error);
    // Without a udid the command still reaches the scenario's phone.
    process->control({{"cmd", "plug"}});
    EXPECT_EQ(listed().size(), 1u);
    const json status = process->control({{"cmd", "status"}});
    EXPECT_EQ(status["phones"][0]["connections"]["afc"], 0);
    // This is the raw wait status. Zero means the program handled SIGTERM and exited with code 0;
    // one killed by that signal would give 15, and one killed by SIGKILL 9.
    EXPECT_EQ(process->stop(), 0);
}

TEST_F(SimPhoneTest, DebianToolsListThePhoneAndReadItsName) {
    if (!std::filesystem::exists("/usr/bin/idevice_id")) GTEST_SKIP() << "libimobiledevice-utils is not installed";
    start(Scenario::load(SCENARIOS / "one-usb.json"));
    auto run = [](const std::string& command) {
        std::string output;
        // The deleter closes the pipe and waits for the command. If popen fails the pointer is
        // null, the deleter is not called and the output stays empty. The command inherits the
        // socket address that start() put in the environment.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
        // fgets returns long lines in pieces of up to 255 characters, which are joined again, so
        // the buffer size does not limit the output.
        char buffer[256];
        while (pipe && std::fgets(buffer, sizeof(buffer), pipe.get())) output += buffer;
        return output;
    };
    EXPECT_EQ(run("idevice_id -l"), UDID + "\n");
    EXPECT_EQ(run("ideviceinfo -u " + UDID + " -k DeviceName"), "Test iPhone\n");
}

}  // namespace
}  // namespace ky::simphone
