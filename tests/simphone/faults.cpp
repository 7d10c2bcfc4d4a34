/*
 * Converts fault settings between JSON and Faults, and names of services and trust states to and
 * from their enums. Reading is strict: unknown keys and wrong types raise an Error that says where
 * they are. Writing leaves out settings at their default, so what is absent from the JSON means
 * the default when it is read back. patch_faults depends on that round trip: it writes the current
 * faults out, edits the JSON and reads it in again, which puts a patch through the same checks as
 * a full set.
 */
#include "tests/simphone/faults.h"

#include <initializer_list>

#include "core/error.h"

namespace ky::simphone {

using Json = nlohmann::json;

const char* service_name(Service service) {
    switch (service) {
        case Service::mux: return "mux";
        case Service::lockdown: return "lockdown";
        case Service::afc: return "afc";
    }
    return "?";
}

Service parse_service(const std::string& name) {
    if (name == "mux") return Service::mux;
    if (name == "lockdown") return Service::lockdown;
    if (name == "afc") return Service::afc;
    throw Error("Unknown service \"" + name + "\" (expected mux, lockdown or afc)");
}

namespace {

const char* trust_name(Trust trust) {
    switch (trust) {
        case Trust::trusted: return "trusted";
        case Trust::pending: return "pending";
        case Trust::denied: return "denied";
    }
    return "?";
}

Trust parse_trust(const std::string& name) {
    if (name == "trusted") return Trust::trusted;
    if (name == "pending") return Trust::pending;
    if (name == "denied") return Trust::denied;
    throw Error("Unknown trust \"" + name + "\" (expected trusted, pending or denied)");
}

// Turns a misspelt key into an error instead of a fault that silently does not happen. A new
// setting must be added to the caller's list as well as to its parsing.
void check_keys(const Json& object, const char* what, std::initializer_list<const char*> allowed) {
    if (!object.is_object()) throw Error(std::string(what) + " must be a JSON object");
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed) known = known || key == name;
        if (!known) throw Error("Unknown key \"" + key + "\" in " + what);
    }
}

// at() throws for a missing key and get() for a wrong type; both become an Error that names the
// key and the object it was in.
template <typename T>
T get_as(const Json& object, const char* key, const char* what) {
    try {
        return object.at(key).get<T>();
    } catch (const Json::exception& error) {
        throw Error(std::string("Bad value for \"") + key + "\" in " + what + ": " + error.what());
    }
}

// A service name, or "any" (and absent) for every service.
std::optional<Service> get_service(const Json& object, std::optional<Service> fallback) {
    // An absent key gives the caller's fallback, which is afc for both drop and stall. The word
    // "any" has to be written out to get the empty value that stands for every service.
    if (!object.contains("service")) return fallback;
    const auto name = get_as<std::string>(object, "service", "fault");
    if (name == "any") return std::nullopt;
    return parse_service(name);
}

// The counterpart of get_service: an empty value is written as "any", since leaving the key out
// would read back as afc.
Json service_json(std::optional<Service> service) { return service ? service_name(*service) : "any"; }

DropFault drop_from_json(const Json& json) {
    check_keys(json, "drop", {"service", "after_requests", "after_bytes", "in_read_data", "times"});
    DropFault drop;
    drop.service = get_service(json, Service::afc);
    if (json.contains("after_requests")) drop.after_requests = get_as<uint64_t>(json, "after_requests", "drop");
    if (json.contains("after_bytes")) drop.after_bytes = get_as<uint64_t>(json, "after_bytes", "drop");
    if (json.contains("in_read_data")) drop.in_read_data = get_as<bool>(json, "in_read_data", "drop");
    if (json.contains("times")) drop.times = get_as<uint64_t>(json, "times", "drop");
    // A drop without a trigger is refused. The optionals are tested for presence, so
    // after_requests 0 counts as a trigger, while in_read_data false does not.
    if (!drop.after_requests && !drop.after_bytes && !drop.in_read_data)
        throw Error("drop needs after_requests, after_bytes or in_read_data");
    return drop;
}

Json drop_to_json(const DropFault& drop) {
    // The service is written even when it is afc, and the optional limits only when set, so that
    // reading the result gives the same fault.
    Json json = {{"service", service_json(drop.service)}};
    if (drop.after_requests) json["after_requests"] = *drop.after_requests;
    if (drop.after_bytes) json["after_bytes"] = *drop.after_bytes;
    if (drop.in_read_data) json["in_read_data"] = true;
    if (drop.times) json["times"] = *drop.times;
    return json;
}

StallFault stall_from_json(const Json& json) {
    check_keys(json, "stall", {"service", "after_requests"});
    StallFault stall;
    stall.service = get_service(json, Service::afc);
    if (json.contains("after_requests")) stall.after_requests = get_as<uint64_t>(json, "after_requests", "stall");
    return stall;
}

FileChange change_from_json(const Json& json) {
    check_keys(json, "change_file", {"path", "after_stats", "grow_bytes", "mtime_shift_ns"});
    FileChange change;
    // The path is the one required key: get_as throws when it is missing. The others keep the
    // defaults of FileChange.
    change.path = get_as<std::string>(json, "path", "change_file");
    if (json.contains("after_stats")) change.after_stats = get_as<uint64_t>(json, "after_stats", "change_file");
    if (json.contains("grow_bytes")) change.grow_bytes = get_as<int64_t>(json, "grow_bytes", "change_file");
    if (json.contains("mtime_shift_ns")) change.mtime_shift_ns = get_as<int64_t>(json, "mtime_shift_ns", "change_file");
    return change;
}

// Declared ahead because faults_from_json calls it before its definition in the second unnamed
// namespace, which is the same namespace within this source file.
Faults parse_faults(const Json& json);

HeldReads held_reads_from_json(const Json& json) {
    check_keys(json, "held_reads", {"after_reads", "ms", "every", "every_ms", "most_bytes", "for_ms"});
    HeldReads held;
    if (json.contains("after_reads")) held.after_reads = get_as<uint64_t>(json, "after_reads", "held_reads");
    if (json.contains("ms")) held.ms = get_as<uint32_t>(json, "ms", "held_reads");
    if (json.contains("every")) held.every = get_as<uint64_t>(json, "every", "held_reads");
    if (json.contains("every_ms")) held.every_ms = get_as<uint32_t>(json, "every_ms", "held_reads");
    if (json.contains("most_bytes")) held.most_bytes = get_as<uint64_t>(json, "most_bytes", "held_reads");
    if (json.contains("for_ms")) held.for_ms = get_as<uint32_t>(json, "for_ms", "held_reads");
    // A zero in either limit is refused here, when the fault is set, and not found out later
    // during a read.
    if (held.every && *held.every == 0) throw Error("held_reads: every must be at least 1");
    if (held.most_bytes && *held.most_bytes == 0) throw Error("held_reads: most_bytes must be at least 1");
    return held;
}

Json held_reads_to_json(const HeldReads& held) {
    Json json = {{"after_reads", held.after_reads}, {"ms", held.ms}};
    // every_ms has a meaning only together with every, so the two are written as a pair.
    if (held.every) {
        json["every"] = *held.every;
        json["every_ms"] = held.every_ms;
    }
    if (held.most_bytes) json["most_bytes"] = *held.most_bytes;
    if (held.for_ms) json["for_ms"] = *held.for_ms;
    return json;
}

Corruption corruption_from_json(const Json& json) {
    check_keys(json, "corrupt", {"path", "offset", "times"});
    Corruption corruption;
    if (json.contains("path")) corruption.path = get_as<std::string>(json, "path", "corrupt");
    if (json.contains("offset")) corruption.offset = get_as<uint64_t>(json, "offset", "corrupt");
    if (json.contains("times")) corruption.times = get_as<uint64_t>(json, "times", "corrupt");
    return corruption;
}

}  // namespace

// Settings at their default are left out, so a phone without faults gives an empty object. A new
// field of Faults must be written here too, or the next patch_faults loses it.
Json faults_to_json(const Faults& faults) {
    Json json = Json::object();
    if (faults.locked) json["locked"] = true;
    if (faults.trust != Trust::trusted) json["trust"] = trust_name(faults.trust);
    if (faults.no_pair_record) json["no_pair_record"] = true;
    if (!faults.refuse_service.empty()) json["refuse_service"] = faults.refuse_service;
    if (faults.drop) json["drop"] = drop_to_json(*faults.drop);
    if (faults.stall)
        json["stall"] = {{"service", service_json(faults.stall->service)}, {"after_requests", faults.stall->after_requests}};
    if (!faults.delay_ms.empty()) {
        Json delay = Json::object();
        // Keyed by service name, the form that parse_faults reads back; a delay given as a single
        // number therefore returns as an object.
        for (const auto& [service, ms] : faults.delay_ms) delay[service_name(service)] = ms;
        json["delay_ms"] = delay;
    }
    if (faults.byte_rate) json["byte_rate"] = *faults.byte_rate;
    if (faults.held_reads) json["held_reads"] = held_reads_to_json(*faults.held_reads);
    if (!faults.change_file.empty()) {
        Json list = Json::array();
        for (const auto& change : faults.change_file)
            list.push_back({{"path", change.path},
                            {"after_stats", change.after_stats},
                            {"grow_bytes", change.grow_bytes},
                            {"mtime_shift_ns", change.mtime_shift_ns}});
        json["change_file"] = list;
    }
    if (!faults.corrupt.empty()) {
        Json list = Json::array();
        for (const auto& corruption : faults.corrupt) {
            Json item = {{"path", corruption.path}};
            if (corruption.offset) item["offset"] = *corruption.offset;
            if (corruption.times) item["times"] = *corruption.times;
            list.push_back(item);
        }
        json["corrupt"] = list;
    }
    return json;
}

// Some values in parse_faults are read with plain get(), outside get_as. A text where a delay
// should be a number throws a JSON exception there, and this turns it into an Error like the
// others.
Faults faults_from_json(const Json& json) {
    try {
        return parse_faults(json);
    } catch (const Json::exception& error) {
        throw Error(std::string("Bad faults: ") + error.what());
    }
}

namespace {

Faults parse_faults(const Json& json) {
    // JSON null stands for no faults at all, the same as an empty object.
    if (json.is_null()) return {};
    check_keys(json, "faults",
               {"locked", "trust", "no_pair_record", "refuse_service", "drop", "stall", "delay_ms", "byte_rate",
                "held_reads", "change_file", "corrupt"});
    Faults faults;
    if (json.contains("locked")) faults.locked = get_as<bool>(json, "locked", "faults");
    if (json.contains("trust")) faults.trust = parse_trust(get_as<std::string>(json, "trust", "faults"));
    if (json.contains("no_pair_record")) faults.no_pair_record = get_as<bool>(json, "no_pair_record", "faults");
    if (json.contains("refuse_service")) {
        const Json& refuse = json["refuse_service"];
        // true is shorthand for one particular error name; after that only the name is kept, and
        // faults_to_json writes it as a string.
        if (refuse.is_boolean()) faults.refuse_service = refuse.get<bool>() ? "ServiceProhibited" : "";
        else faults.refuse_service = get_as<std::string>(json, "refuse_service", "faults");
    }
    // contains() must come first, because operator[] on a const object requires the key to exist.
    // An explicit null counts as absent here, and likewise for stall and held_reads.
    if (json.contains("drop") && !json["drop"].is_null()) faults.drop = drop_from_json(json["drop"]);
    if (json.contains("stall") && !json["stall"].is_null()) faults.stall = stall_from_json(json["stall"]);
    if (json.contains("delay_ms")) {
        const Json& delay = json["delay_ms"];
        // A single number applies to all three services: 50 gives each of them 50 ms. An object
        // sets only the services it names. Delays of 0 are not stored in either form.
        if (delay.is_number()) {
            const auto ms = delay.get<uint32_t>();
            for (Service service : {Service::mux, Service::lockdown, Service::afc})
                if (ms > 0) faults.delay_ms[service] = ms;
        } else {
            check_keys(delay, "delay_ms", {"mux", "lockdown", "afc"});
            for (const auto& [name, ms] : delay.items())
                if (ms.get<uint32_t>() > 0) faults.delay_ms[parse_service(name)] = ms.get<uint32_t>();
        }
    }
    if (json.contains("byte_rate")) {
        const auto rate = get_as<uint64_t>(json, "byte_rate", "faults");
        // 0 means no rate limit, so it leaves the optional empty.
        if (rate > 0) faults.byte_rate = rate;
    }
    if (json.contains("held_reads") && !json["held_reads"].is_null())
        faults.held_reads = held_reads_from_json(json["held_reads"]);
    if (json.contains("change_file"))
        for (const Json& item : json["change_file"]) faults.change_file.push_back(change_from_json(item));
    if (json.contains("corrupt"))
        for (const Json& item : json["corrupt"]) faults.corrupt.push_back(corruption_from_json(item));
    return faults;
}

}  // namespace

// Returns a new set and leaves the one passed in unchanged, so a patch that throws has changed
// nothing.
Faults patch_faults(const Faults& faults, const Json& patch) {
    if (!patch.is_object()) throw Error("A fault patch must be a JSON object");
    Json json = faults_to_json(faults);
    for (const auto& [key, value] : patch.items()) {
        // null puts a setting back to its default: {"locked": true, "byte_rate": 1000} patched
        // with {"locked": null, "byte_rate": 500} leaves {"byte_rate": 500}. Other values replace
        // the whole setting without merging, so {"drop": {"times": 2}} discards the old trigger
        // and is refused for having none.
        if (value.is_null()) json.erase(key);
        else json[key] = value;
    }
    return faults_from_json(json);
}

}  // namespace ky::simphone
