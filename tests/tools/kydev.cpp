// kydev: a developer's tool that reaches a phone through phone_bridge, exactly as the program
// does (worker processes included).
//   kydev [--serial SERIAL] [--network] list | info | ls PATH | cat PATH | scan
//   kydev [--serial SERIAL] [--network] [--workers N] transfer DEST PATH... | transfer --all DEST
//   kydev [--size N] jpeg FILE OUT
//   kydev COMMAND [OPTIONS...] for the commands with options of their own (SUBCOMMANDS)
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/worker_handover.h"
#include "device/device_faults.h"
#include "device/phone_bridge.h"
#include "tests/tools/kydev_apple_check.h"
#include "tests/tools/kydev_jpeg.h"
#include "tests/tools/kydev_lightbox.h"
#include "tests/tools/kydev_scan.h"
#include "tests/tools/kydev_thumbs.h"
#include "tests/tools/kydev_transfer.h"
#include "tests/tools/kydev_update.h"
#include "tests/tools/kydev_webdesk.h"
#include "tests/tools/kydev_watch.h"

namespace {

namespace pb = ky::phone_bridge;

// The most that cat asks for in one read, 1 MiB, so a large file is streamed instead of being held
// in memory whole.
constexpr std::int64_t CHUNK = 1048576;

// Returns 2 so that callers can write `return usage()`; a command that fails while running gives 1
// instead, which lets a script tell the two apart.
int usage() {
    std::fprintf(stderr,
                 "usage: kydev [--serial SERIAL] [--network] COMMAND\n"
                 "commands:\n"
                 "  list       the phones the device service lists (serial and connection type)\n"
                 "  info       every lockdown value of the phone\n"
                 "  ls PATH    the entries of a phone folder with type and size\n"
                 "  cat PATH   a phone file's bytes on standard output\n"
                 "  scan       scan the phone's /DCIM as the program does; print its activity lines and each item\n"
                 "  transfer DEST PATH...   copies the phone files into DEST with the transfer engine\n"
                 "  transfer --all DEST     the same for every file below /DCIM\n"
                 "                          (--workers N: 1 to 8 connections, 3 by default)\n"
                 "  update-check            whether a newer release is offered (TALLOWIND_UPDATE_URL: a test manifest)\n"
                 "  watch [--passes N] [--interval S]   the device watch's records, one JSON line each\n"
                 "  jpeg FILE OUT   the preview of a local picture written to OUT (--size N: bound, 900)\n"
                 "  apple-check             whether usbmuxd and libimobiledevice are set up, with the evidence\n"
                 "  thumbs CACHE_DIR [--size 360|1600]   the thumbnail service over every scanned item\n"
                 "  lightbox FILE           the classic window's preview of a local photo, as the self-check asks\n"
                 "  webdesk-flow [--until library|saved|done] [--timeout S] DEST\n"
                 "                          the new interface's page events of a scan (and a transfer) into DEST\n"
                 "  --serial S webdesk-flow --auto [--background] DEST\n"
                 "                          the same for an automatic backup of the phone S\n");
    return 2;
}

// Commands that parse their own options, each in a file of its own; they get the arguments from
// their name on.
struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv);
};
// Matched against the first argument only, before any option is parsed. `kydev --serial S watch`
// therefore misses this table and ends in the usage text.
constexpr Subcommand SUBCOMMANDS[] = {
    {"watch", kydev::run_watch},
    {"apple-check", kydev::run_apple_check},
    {"thumbs", kydev::run_thumbs},
    {"lightbox", kydev::run_lightbox},
};

// An empty serial means that no phone was named; the connection type is USB unless --network
// changes it.
struct Target {
    std::string serial;
    std::string connection_type = "USB";
};

// The phone to open: the one named, else the first listed of the connection type.
Target choose(Target wanted) {
    // A named phone is taken as given, without looking it up in the device list, so one that is
    // absent shows up only when the connection is opened.
    if (!wanted.serial.empty()) return wanted;
    auto device = pb::select_device({.connection_type = wanted.connection_type});
    if (!device) throw ky::device_link::NativeDeviceError(ky::device_faults::message("no_device"), std::nullopt,
                                                           "no_device");
    return {device->serial, device->connection_type};
}

// Expects a target that has been through choose, since the serial is passed on unchecked.
std::shared_ptr<pb::LockdownConnection> open(const Target& target) {
    return pb::create_using_usbmux({.serial = target.serial, .identifier = target.serial,
                                    .connection_type = target.connection_type, .pair_timeout = 15});
}

// Carries out list, info, ls and cat. main has already checked the command and its operand count,
// so the last branch can only be cat; exceptions pass to main, which prints them and returns 1.
int run(const std::string& command, const std::string& path, const Target& wanted) {
    if (command == "list") {
        // Answered before a phone is chosen or opened, so the list works with none attached;
        // --serial and --network do not narrow it.
        for (const auto& device : pb::list_devices()) {
            std::printf("%s\t%s\n", device.serial.c_str(), device.connection_type.c_str());
        }
        return 0;
    }
    auto lockdown = open(choose(wanted));
    if (command == "info") {
        std::printf("%s\n", ky::device_link::to_display_text(lockdown->all_values()).c_str());
        lockdown->close();
        return 0;
    }
    auto afc = pb::AfcService(lockdown);
    if (command == "ls") {
        for (const auto& name : afc->listdir(path)) {
            if (name == "." || name == "..") continue;
            // A separator is added only where the path lacks one: "/DCIM" and "/DCIM/" both give
            // "/DCIM/" plus the name. Each entry costs a stat of its own, and a missing type
            // prints as "?", a missing size as 0.
            const auto info = afc->stat(path + (path.ends_with('/') ? "" : "/") + name);
            std::printf("%-8s %12lld  %s\n", info.ifmt().value_or("?").c_str(),
                        static_cast<long long>(info.size().value_or(0)), name.c_str());
        }
    } else {
        const auto handle = afc->fopen(path, "r");
        // An empty chunk marks the end of the file, so an empty file writes nothing and still
        // succeeds.
        for (auto chunk = afc->fread(handle, CHUNK); !chunk.empty(); chunk = afc->fread(handle, CHUNK)) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) {
                // The handle belongs to the phone's file service and is closed by hand on this
                // path too, before the exception leaves the loop.
                afc->fclose(handle);
                throw std::runtime_error("writing to standard output failed");
            }
        }
        afc->fclose(handle);
    }
    // Closed in reverse order of opening: the file service was created from the lockdown
    // connection.
    afc->close();
    lockdown->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any argument is read: a worker process is this same executable started
    // again, and its arguments are not a kydev command. A status here means that the worker's part
    // is over.
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    for (const Subcommand& subcommand : SUBCOMMANDS) {
        // Shifts the arguments by one so the command's name stands where getopt expects the
        // program's: `kydev watch --passes 3` arrives as "watch", "--passes", "3" with a count of
        // 3.
        if (argc > 1 && std::strcmp(argv[1], subcommand.name) == 0) return subcommand.run(argc - 1, argv + 1);
    }
    Target wanted;
    bool all = false;
    int workers = 3;
    kydev::WebdeskFlow flow;
    int size = 900;
    // One table serves all the commands below, and an option that the chosen command does not read
    // is accepted without effect. Only -s, -n and -h work as short options; the other letters are
    // just return values.
    static const option options[] = {{"serial", required_argument, nullptr, 's'},
                                     {"network", no_argument, nullptr, 'n'},
                                     {"all", no_argument, nullptr, 'a'},
                                     {"workers", required_argument, nullptr, 'w'},
                                     {"size", required_argument, nullptr, 'z'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {"until", required_argument, nullptr, 'u'},
                                     {"timeout", required_argument, nullptr, 't'},
                                     {"auto", no_argument, nullptr, 'A'},
                                     {"background", no_argument, nullptr, 'B'},
                                     {nullptr, 0, nullptr, 0}};
    // getopt_long moves operands behind the options, so `transfer --all DEST` parses although the
    // option follows the command. Afterwards optind points at the command. --help and unknown
    // options both fall through to the usage text.
    for (int c; (c = getopt_long(argc, argv, "s:nh", options, nullptr)) != -1;) {
        if (c == 's') wanted.serial = optarg;
        else if (c == 'n') wanted.connection_type = "Network";
        else if (c == 'a') all = true;
        else if (c == 'w') workers = std::atoi(optarg);
        else if (c == 'u') flow.until = optarg;
        else if (c == 't') flow.timeout = std::atof(optarg);
        else if (c == 'A') flow.automatic = true;
        else if (c == 'B') flow.background = true;
        else if (c == 'z') size = std::atoi(optarg);
        else return usage();
    }
    if (optind >= argc) return usage();
    const std::string command = argv[optind];
    if (command == "webdesk-flow") {
        const bool known = flow.until == "library" || flow.until == "saved" || flow.until == "done";
        // The last test demands --auto and --serial together or neither: it is true when just one
        // of them is given. Writing the timeout test as a negation also refuses NaN, and text that
        // atof turns into 0.
        if (argc - optind != 2 || !known || !(flow.timeout > 0) || flow.automatic == wanted.serial.empty())
            return usage();
        flow.serial = wanted.serial;
        flow.dest = argv[optind + 1];
        return kydev::run_webdesk_flow(flow);
    }
    if (command == "update-check") return argc - optind == 1 ? kydev::run_update_check() : usage();
    if (command == "jpeg") {
        // The three operands are the command, FILE and OUT. A size that is not a number becomes 0
        // in atoi and is refused here.
        if (argc - optind != 3 || size <= 0) return usage();
        return kydev::run_jpeg(argv[optind + 1], argv[optind + 2], size);
    }
    if (command == "transfer") {
        KydevTransfer request{.dest = {}, .paths = {}, .all = all, .serial = wanted.serial,
                              .connection_type = wanted.connection_type, .workers = workers};
        if (argc - optind < 2) return usage();
        request.dest = argv[optind + 1];
        for (int i = optind + 2; i < argc; ++i) request.paths.emplace_back(argv[i]);
        // Exactly one source is allowed, --all or a list of paths. `transfer DEST` has neither, so
        // both sides are false and equal; `transfer --all DEST PATH` has both, so both sides are
        // true.
        if (all == !request.paths.empty()) return usage();
        try {
            return kydev_transfer(request);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "kydev: %s [%s]\n", error.what(), ky::device_faults::classify(error).c_str());
            return 1;
        }
    }
    const bool needs_path = command == "ls" || command == "cat";
    // The count includes the command itself: `ls /DCIM` leaves 2 operands, `list` leaves 1.
    // Unknown commands stop here, which run relies on.
    if (!(command == "list" || command == "info" || command == "scan" || needs_path) ||
        argc - optind != (needs_path ? 2 : 1)) {
        return usage();
    }
    if (command == "scan") return kydev::run_scan(wanted.serial, wanted.connection_type);
    try {
        return run(command, needs_path ? argv[optind + 1] : "", wanted);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kydev: %s [%s]\n", error.what(), ky::device_faults::classify(error).c_str());
        return 1;
    }
}
