#pragma once
// The scripted faults of one simulated phone. A test sets them in the scenario, through
// SimPhone::set_fault (a patch of top-level keys) or SimPhone::set_faults, or through the control socket;
// every form is the JSON below (see README.md for each field).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ky::simphone {

// The protocols a phone serves. Faults name the one they act on; connections are counted by it.
enum class Service { mux, lockdown, afc };

const char* service_name(Service service);
Service parse_service(const std::string& name);  // throws ky::Error for an unknown name

// What the phone answers a host it does not trust yet.
enum class Trust {
    trusted,  // pairing and sessions succeed
    pending,  // "PairingDialogResponsePending" (-19): the trust dialog is showing
    denied,   // "UserDeniedPairing" (-18): the user tapped "Don't Trust"
};

// Closes connections of one service. A connection is dropped once it has answered
// `after_requests` requests (the next request gets no reply), once `after_bytes` reply bytes were
// sent (cutting a reply at exactly that byte, also inside an AFC data packet), or, with
// `in_read_data`, halfway through the payload of the next AFC read that returns data.
struct DropFault {
    std::optional<Service> service = Service::afc;  // none: every service
    std::optional<uint64_t> after_requests;
    std::optional<uint64_t> after_bytes;
    bool in_read_data = false;
    std::optional<uint64_t> times;  // connections to drop before the fault clears itself; none: no limit

    bool operator==(const DropFault&) const = default;
};

// Holds the reply to every request of a service after `after_requests` requests on a connection,
// until the fault is cleared (then the reply goes out) or the connection is closed.
struct StallFault {
    std::optional<Service> service = Service::afc;
    uint64_t after_requests = 0;

    bool operator==(const StallFault&) const = default;
};

// Makes a file look changed once it has been inspected `after_stats` times: its size grows (or
// shrinks, negative) by `grow_bytes` and its modification time moves by `mtime_shift_ns`. The
// extra bytes read back as a fixed pattern.
struct FileChange {
    std::string path;  // phone path, e.g. "/DCIM/100APPLE/IMG_0002.HEIC"
    uint64_t after_stats = 1;
    int64_t grow_bytes = 0;
    int64_t mtime_shift_ns = 0;

    bool operator==(const FileChange&) const = default;
};

// Bytes read through a handle read back inverted at one file offset (default: the middle).
struct Corruption {
    std::string path;                // phone path; "" means every file
    std::optional<uint64_t> offset;  // none: size / 2
    std::optional<uint64_t> times;   // opens to corrupt before the fault clears itself; none: no limit

    bool operator==(const Corruption&) const = default;
};

// Holds the AFC reads that bring data: a phone whose own delay varies from read to read, or one
// that trickles. Once the phone has answered `after_reads` such reads since the fault was set, each waits `ms` before its
// answer (every `every`-th of them `every_ms` instead) and brings at most `most_bytes` bytes. With
// `for_ms`, the fault clears itself that long after its first held read.
struct HeldReads {
    uint64_t after_reads = 0;
    uint32_t ms = 0;
    std::optional<uint64_t> every;
    uint32_t every_ms = 0;
    std::optional<uint64_t> most_bytes;
    std::optional<uint32_t> for_ms;

    bool operator==(const HeldReads&) const = default;
};

struct Faults {
    bool locked = false;             // StartSession and Pair answer "PasswordProtected" (-17)
    Trust trust = Trust::trusted;
    bool no_pair_record = false;     // the host's pair record is gone: ReadPairRecord fails until a new pairing saves one
    std::string refuse_service;      // StartService answers this lockdown Error ("" = serve)
    std::optional<DropFault> drop;
    std::optional<StallFault> stall;
    std::map<Service, uint32_t> delay_ms;  // slept before answering each request of the service
    // Bytes a second at which AFC replies leave the phone, every AFC connection of it sharing them:
    // a slow link.
    std::optional<uint64_t> byte_rate;
    std::optional<HeldReads> held_reads;
    std::vector<FileChange> change_file;
    std::vector<Corruption> corrupt;

    bool operator==(const Faults&) const = default;
};

// JSON forms. from_json throws ky::Error naming an unknown key or a bad value.
nlohmann::json faults_to_json(const Faults& faults);
Faults faults_from_json(const nlohmann::json& json);
// The faults after a patch: each top-level key given replaces that fault, and null clears it.
Faults patch_faults(const Faults& faults, const nlohmann::json& patch);

}  // namespace ky::simphone
