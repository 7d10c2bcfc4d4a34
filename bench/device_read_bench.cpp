// Figures for the device layer: how fast file bytes come through a worker process from the
// simulated phone (the path every copied photo takes), and what the pipe's encoding costs.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "core/heap_tuning.h"
#include "core/worker_handover.h"
#include "device/adapters.h"
#include "device/cbor.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ky;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
constexpr std::size_t FILE_SIZE = 64u << 20;

// One phone, one connection and its AFC service for the whole run.
struct Phone {
    testing::TempDir dir;
    std::unique_ptr<simphone::SimPhone> phone;
    std::shared_ptr<device_link::NativeBackend> backend = std::make_shared<device_link::NativeBackend>();
    std::shared_ptr<phone_bridge::LockdownConnection> lockdown;
    std::shared_ptr<phone_bridge::AfcConnection> afc;

    Phone() {
        const auto media = dir.path() / "media";
        std::filesystem::create_directories(media / "DCIM/100APPLE");
        std::string bytes(FILE_SIZE, '\0');
        std::mt19937 random(1);
        for (char& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(media / "DCIM/100APPLE/IMG_0001.MOV", std::ios::binary).write(bytes.data(), FILE_SIZE);
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media));
        phone = simphone::SimPhone::start(
            {.scenario = scenario, .socket_path = dir.path() / "usbmuxd.sock", .control_path = {}, .identity = {}});
        ::setenv("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str(), 1);
        lockdown = backend->create_using_usbmux({.serial = UDID, .identifier = UDID});
        afc = backend->AfcService(lockdown);
    }
    ~Phone() {
        afc->close();
        lockdown->close();
    }
};

Phone& phone() {
    static Phone instance;
    return instance;
}

// Reads the whole 64 MiB file through the worker in chunks of the given size.
void ReadThroughWorker(benchmark::State& state) {
    auto& afc = *phone().afc;
    const auto chunk = state.range(0);
    for (auto _ : state) {
        const auto handle = afc.fopen("/DCIM/100APPLE/IMG_0001.MOV");
        std::size_t total = 0;
        for (auto bytes = afc.fread(handle, chunk); !bytes.empty(); bytes = afc.fread(handle, chunk)) {
            total += bytes.size();
        }
        afc.fclose(handle);
        if (total != FILE_SIZE) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(ReadThroughWorker)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One small request and its reply (the cost of a round trip to the worker and the phone).
void StatRoundTrip(benchmark::State& state) {
    auto& afc = *phone().afc;
    for (auto _ : state) benchmark::DoNotOptimize(afc.stat("/DCIM/100APPLE/IMG_0001.MOV"));
}
BENCHMARK(StatRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with 1 ms added by the phone to every request, as the transfer benchmark adds it:
// what one request costs beyond that millisecond.
void StatRoundTripOneMillisecondLate(benchmark::State& state) {
    phone().phone->set_fault(UDID, {{"delay_ms", {{"afc", 1}}}});
    auto& afc = *phone().afc;
    for (auto _ : state) benchmark::DoNotOptimize(afc.stat("/DCIM/100APPLE/IMG_0001.MOV"));
    phone().phone->set_fault(UDID, {{"delay_ms", nullptr}});
}
BENCHMARK(StatRoundTripOneMillisecondLate)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Encoding and decoding a 4 MiB read reply.
void CborReadReply(benchmark::State& state) {
    const device_link::PlistValue reply(
        device_link::PlistValue::Array{true, device_link::Bytes(4u << 20, 7)});
    for (auto _ : state) benchmark::DoNotOptimize(device_link::from_cbor(device_link::to_cbor(reply)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (4 << 20));
}
BENCHMARK(CborReadReply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    ::signal(SIGPIPE, SIG_IGN);
    // As the program does at start-up.
    if (!ky::keep_freed_blocks_for_reuse()) std::fprintf(stderr, "the allocator kept its own settings\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
