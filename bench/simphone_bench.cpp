// How fast the simulated phone serves the real libimobiledevice: one 64 MiB file read in 4 MiB
// chunks, 10,000 small files each inspected, opened, read and closed, and a listing of 10,000
// names, with one client and with several at once. Prints figures; usage: simphone_bench [clients]

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/simphone/simphone.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string UDID = "00008030-00BE0C4A0B1E0000";
// The throughput line in main multiplies by a literal 64, so a new size must be changed there too.
constexpr size_t BIG_SIZE = 64u << 20;
constexpr int SMALL_COUNT = 10000;
constexpr size_t SMALL_SIZE = 4096;

// One complete connection to the phone, from device to AFC client. Each thread gets its own, so no
// two threads share a handle.
struct Client {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;

    Client() {
        if (idevice_new_with_options(&device, UDID.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS ||
            lockdownd_client_new_with_handshake(device, &lockdown, "simphone-bench") != LOCKDOWN_E_SUCCESS)
            throw std::runtime_error("could not open the phone");
        lockdownd_service_descriptor_t service = nullptr;
        if (lockdownd_start_service(lockdown, "com.apple.afc", &service) != LOCKDOWN_E_SUCCESS)
            throw std::runtime_error("could not start AFC");
        const afc_error_t opened = afc_client_new(device, service, &afc);
        // The descriptor is needed only to open the client, and freeing it before the result is
        // checked covers both outcomes.
        lockdownd_service_descriptor_free(service);
        if (opened != AFC_E_SUCCESS) throw std::runtime_error("could not open AFC");
    }
    ~Client() {
        // Freed in the reverse of the order of opening, as the client and lockdown session run
        // over the device.
        afc_client_free(afc);
        lockdownd_client_free(lockdown);
        idevice_free(device);
    }

    size_t read_file(const std::string& path, std::string& buffer) {
        char** info = nullptr;
        if (afc_get_file_info(afc, path.c_str(), &info) != AFC_E_SUCCESS) throw std::runtime_error("stat " + path);
        // The answer is thrown away at once; the call is made for the cost of its round trip.
        afc_dictionary_free(info);
        uint64_t handle = 0;
        if (afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) throw std::runtime_error("open " + path);
        size_t total = 0;
        // Only an empty read ends the loop, so each file costs one request more than its data
        // needs: 64 MiB in full 4 MiB reads takes 16 reads plus one, and a 4096-byte file takes
        // two.
        for (;;) {
            uint32_t got = 0;
            if (afc_file_read(afc, handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != AFC_E_SUCCESS)
                throw std::runtime_error("read " + path);
            if (got == 0) break;
            total += got;
        }
        if (afc_file_close(afc, handle) != AFC_E_SUCCESS) throw std::runtime_error("close " + path);
        return total;
    }
};

void write_file(const fs::path& path, size_t size) {
    std::string bytes(size, '\0');
    // The first term alone repeats every 256 bytes. The shift adds one for each 4 KiB block, so
    // byte 0 is 0 and byte 4096 is 1, and neighbouring blocks differ.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// Runs `work(client_index)` on `clients` threads, each with its own client; returns seconds.
double timed(int clients, const std::function<void(Client&, int)>& work) {
    std::vector<std::unique_ptr<Client>> opened;
    // All connections are opened before the clock starts, so handshakes do not count. They are
    // closed after the result is computed, so closing does not count either.
    for (int i = 0; i < clients; ++i) opened.push_back(std::make_unique<Client>());
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { work(*opened[i], i); });
    // Joining every thread before reading the clock makes the result the time of the slowest one.
    for (auto& thread : threads) thread.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int parallel = argc > 1 ? std::atoi(argv[1]) : 4;
    char pattern[] = "/tmp/simphone-bench-XXXXXX";
    // mkdtemp replaces the X characters in pattern with the name it made, so the path is built
    // from it only afterwards.
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const fs::path media = dir / "media";
    fs::create_directories(media / "DCIM/100APPLE");
    fs::create_directories(media / "DCIM/101APPLE");
    write_file(media / "DCIM/100APPLE/IMG_0001.MOV", BIG_SIZE);
    for (int i = 0; i < SMALL_COUNT; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "IMG_%05d.JPG", i);
        write_file(media / "DCIM/101APPLE" / name, SMALL_SIZE);
    }
    int status = 0;
    try {
        ky::simphone::Scenario scenario;
        scenario.phones.push_back(ky::simphone::make_phone(UDID, media));
        // The phone must be running and its socket address in the environment before any Client is
        // made, because the library looks there to find usbmuxd. The object lives until the end of
        // the try block, so it is gone before the folder holding its socket is removed.
        auto phone = ky::simphone::SimPhone::start({.scenario = scenario, .socket_path = dir / "usbmuxd.sock",
                                                     .control_path = std::nullopt, .identity = nullptr});
        ::setenv("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str(), 1);

        // The first pass is the single-client baseline. Every client reads the whole file, so the
        // total moved is clients times 64 MiB.
        for (int clients : {1, parallel}) {
            const double seconds = timed(clients, [](Client& client, int) {
                std::string buffer(4u << 20, '\0');
                client.read_file("/DCIM/100APPLE/IMG_0001.MOV", buffer);
            });
            std::printf("64 MiB file, 4 MiB reads, %d client(s): %.3f s, %.0f MiB/s in total\n", clients, seconds,
                        clients * 64.0 / seconds);
        }
        for (int clients : {1, parallel}) {
            const double seconds = timed(clients, [clients](Client& client, int index) {
                std::string buffer(1u << 20, '\0');
                // The clients share the files by stride: with 4 clients, client 1 reads files 1,
                // 5, 9 and so on. Each file is read once, so the total stays SMALL_COUNT for any
                // number of clients.
                for (int i = index; i < SMALL_COUNT; i += clients) {
                    char path[64];
                    std::snprintf(path, sizeof(path), "/DCIM/101APPLE/IMG_%05d.JPG", i);
                    client.read_file(path, buffer);
                }
            });
            std::printf("%d files of %zu bytes (stat, open, read, read, close), %d client(s): %.3f s, %.0f files/s\n",
                        SMALL_COUNT, SMALL_SIZE, clients, seconds, SMALL_COUNT / seconds);
        }
        const double seconds = timed(1, [](Client& client, int) {
            for (int round = 0; round < 10; ++round) {
                char** names = nullptr;
                if (afc_read_directory(client.afc, "/DCIM/101APPLE", &names) != AFC_E_SUCCESS) throw std::runtime_error("list");
                afc_dictionary_free(names);
            }
        });
        // The time covers ten listings, so seconds / 10 * 1000 is seconds * 100: 0.5 s in total
        // prints as 50.0 ms each.
        std::printf("listing of %d names: %.1f ms each\n", SMALL_COUNT, seconds * 100.0);
        // Unlike in timed(), the connection itself is measured here: the Client is built and
        // destroyed in its own block before the clock is read again.
        const auto start = Clock::now();
        { Client client; }
        std::printf("open and close of device, lockdown with TLS and AFC: %.1f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simphone_bench: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    // A failed clean-up is ignored and leaves the exit status as it was.
    fs::remove_all(dir, ignored);
    return status;
}
