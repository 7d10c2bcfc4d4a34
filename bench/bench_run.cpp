/*
 * Measures how fast photos and videos are copied, scanned and checked again from a simulated
 * phone, next to a raw reader and to ifuse with rsync. Bench makes three media sets in a temporary
 * work folder, starts the phone on them and points the environment at its socket. Each measurement
 * is a child command run through measure(), whose status, output and times fill a Row that is
 * printed at once. Cases run one after another and share one destination folder, so the order of
 * clearing and copying matters. The second runs of the recovery part need the copies left by the
 * first.
 */
#include "bench/bench_run.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "bench/child_modes.h"
#include "bench/measure.h"
#include "bench/report.h"
#include "bench/served_media.h"
#include "core/error.h"
#include "tests/simphone/simphone.h"

namespace ky::bench {
namespace {

namespace fs = std::filesystem;

// Mounts the phone with Debian's ifuse, copies DCIM with rsync -a, unmounts. Exit 3: no mount.
constexpr const char* PEER_SCRIPT = R"SH(
mnt=$1; dest=$2; udid=$3
ifuse "$mnt" -u "$udid" -f & pid=$!
tries=0
while ! mountpoint -q "$mnt"; do
  if ! kill -0 "$pid" 2>/dev/null; then echo "ifuse could not mount the phone (FUSE refused?)" >&2; exit 3; fi
  tries=$((tries+1))
  if [ "$tries" -gt 800 ]; then kill "$pid"; echo "ifuse did not mount within 20 s" >&2; exit 3; fi
  sleep 0.025
done
rsync -a "$mnt/DCIM/" "$dest/DCIM/"; status=$?
fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
wait "$pid"
exit $status
)SH";

// One media set with what the cases need to use it: the phone that serves it, the list of its
// files for the child commands and the totals a full copy must reach. The last three fields are
// filled in once the media has been built.
struct Set {
    MediaSet media;
    std::string udid;
    std::string label;
    std::string list_file;
    long long bytes = 0;
};

Row make_row(std::string name, std::string scenario, int delay_ms) {
    Row row;
    row.name = std::move(name);
    row.scenario = std::move(scenario);
    row.delay_ms = delay_ms;
    return row;
}

// The value of "key=value" in a child's output, or "".
std::string figure(const std::string& output, const std::string& key) {
    std::istringstream in(output);
    // Splits at white space, so a value ends at the first blank, and the first match wins. The "="
    // is part of the comparison: "run_s" does not match "run_start=5".
    for (std::string word; in >> word;) {
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    }
    return "";
}

std::string seconds_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The copies below a destination: count and bytes of the IMG_ files.
std::pair<long long, long long> copies_in(const fs::path& dest) {
    long long count = 0, bytes = 0;
    std::error_code ec;
    // A missing or unreadable folder ends the loop without an exception; a destination that was
    // never made counts as 0 files.
    for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename().string().rfind("IMG_", 0) == 0) {
            ++count;
            bytes += static_cast<long long>(it->file_size());
        }
    }
    return {count, bytes};
}

std::string last_line(const std::string& text) {
    // Skips newlines at the end: for "a\nb\n" end is 2 and the newline before it is at 1, which
    // gives "b". A text of nothing but newlines gives "".
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class Bench {
public:
    explicit Bench(const BenchOptions& options) : options_(options) {}

    int run() {
        ::signal(SIGPIPE, SIG_IGN);
        become_subreaper();
        std::string pattern = (options_.work_parent / "transfer_bench.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the string must be writable and holds the
        // real folder name afterwards.
        if (!::mkdtemp(pattern.data())) throw OsError::from_errno("mkdtemp " + pattern);
        work_ = pattern;
        try {
            run_in_work();
        } catch (...) {
            // The work folder is cleaned up on failure as well, and the error then goes on to the
            // caller.
            cleanup();
            throw;
        }
        cleanup();
        return 0;
    }

private:
    void cleanup() {
        // The phone goes first, because its media and sockets lie in the folder removed below.
        phone_.reset();
        if (options_.keep) {
            std::printf("work folder kept: %s\n", work_.c_str());
        } else {
            // Errors are ignored here, so a failed removal does not replace the exception that
            // run() is passing on.
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    // At least 1, so that a small scale never empties a set: at 0.01 the 40 files become 0.4,
    // rounded to 0 and raised to 1, and the 3000 become 30.
    int scaled(int count) const { return std::max(1, static_cast<int>(std::lround(count * options_.scale))); }

    void run_in_work() {
        // At full scale a is 40 files of 64 MiB, 2560 MiB in all, for large files; b has 3000
        // files of 300 KiB, where the cost per file weighs more. c has 10000 of that size and
        // serves the scan and recovery parts.
        sets_["a"] = {{"a", scaled(40), 64LL << 20, ".MOV", 1000}, "00008030-00000000BE00000A", "", "", 0};
        sets_["b"] = {{"b", scaled(3000), 300LL << 10, ".JPG", 1000}, "00008030-00000000BE00000B", "", "", 0};
        sets_["c"] = {{"c", scaled(10000), 300LL << 10, ".JPG", 1000}, "00008030-00000000BE00000C", "", "", 0};
        nlohmann::json scenario{{"phones", nlohmann::json::array()}};
        for (auto& [name, set] : sets_) {
            const auto files = build_media(work_ / "media" / name, set.media);
            set.list_file = (work_ / ("list-" + name + ".txt")).string();
            write_file_list(set.list_file, files);
            // Counted from the files really built, and later compared with the bytes found in the
            // destination.
            set.bytes = static_cast<long long>(files.size()) * set.media.size;
            // Gives labels such as "a 40 x 64 MiB" or "b 3000 x 300 KiB"; the shifts round down to
            // whole units.
            set.label = name + " " + std::to_string(files.size()) + " x " +
                        (set.media.size >= (1 << 20) ? std::to_string(set.media.size >> 20) + " MiB"
                                                     : std::to_string(set.media.size >> 10) + " KiB");
            scenario["phones"].push_back({{"udid", set.udid}, {"media", "media/" + name}});
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the phone is started with it.
        std::ofstream(work_ / "scenario.json") << scenario.dump(2);
        phone_ = simphone::SimPhoneProcess::start(options_.simphone, work_ / "scenario.json", work_ / "mux.sock",
                                                  work_ / "mux.control");
        ::setenv("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str(), 1);
        ::setenv("KESTRELYN_PHONE_BRIDGE", "libimobiledevice", 1);

        std::printf("transfer_bench: work folder %s, %d online CPUs\n", work_.c_str(), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
        print_header();
        for (int delay : options_.delays) {
            // The delay stays set on the phone until the next command, so it holds for all the
            // cases of this round.
            phone_->control({{"cmd", "set_fault"}, {"fault", {{"delay_ms", delay}}}});
            for (const char* name : {"a", "b"}) {
                if (options_.parts.contains(name)) transfers(sets_[name], delay);
            }
            if (options_.parts.contains("scan")) scan(sets_["c"], delay);
        }
        // Outside the loop, because recovery goes through the delays itself after a first run
        // without one.
        if (options_.parts.contains("recovery")) recovery(sets_["c"]);
    }

    // The phone's process id goes along with every command, so the phone must be running before
    // the first case.
    Usage run_case(const std::vector<std::string>& argv) {
        return measure({.argv = argv, .extra_env = {}}, phone_->pid());
    }

    // Puts this program and "--child" in front, so {"scan", udid} becomes a command that runs the
    // bench itself in child mode. Each case thus has a process of its own to be measured.
    std::vector<std::string> self(std::vector<std::string> args) const {
        args.insert(args.begin(), {options_.self.string(), "--child"});
        return args;
    }

    // Fills in the row's files and bytes from what arrived, and notes a shortfall.
    void check_copies(Row& row, const Set& set, const fs::path& dest) {
        const auto [count, bytes] = copies_in(dest);
        // The row carries the set's planned totals; the counted ones only decide the note. An
        // empty note afterwards means a complete copy, and the callers rely on that before they
        // work out rates.
        row.files = set.media.files;
        row.bytes = set.bytes;
        if (row.usage.status != 0) {
            row.note = "FAILED (" + std::to_string(row.usage.status) + "): " + last_line(row.usage.errors + row.usage.output);
        } else if (count != set.media.files || bytes != set.bytes) {
            row.note = "INCOMPLETE: " + std::to_string(count) + " files, " + std::to_string(bytes) + " bytes";
        }
    }

    // Removes the last case's copies and then has the system write out pending data, so that less
    // of it falls into the next case's time.
    void clear(const fs::path& dest) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        ::sync();
    }

    void transfers(const Set& set, int delay) {
        const fs::path dest = work_ / "dest";
        clear(dest);
        // Runs first because its rate is the base of the vs_raw figures below.
        Row raw = make_row("raw reader", set.label, delay);
        raw.usage = run_case(self({"raw-read", set.udid, set.list_file, dest.string()}));
        check_copies(raw, set, dest);
        print_row(raw);
        clear(dest);

        Row peer = make_row("peer ifuse + rsync -a", set.label, delay);
        // Beside the destination, not below it, so files seen through the mount are never counted
        // as copies.
        const fs::path mount = work_ / "mnt";
        fs::create_directories(mount);
        // Needed after the clear: rsync makes the final DCIM folder but not a missing parent.
        fs::create_directories(dest);
        peer.usage = run_case({"/bin/sh", "-c", PEER_SCRIPT, "sh", mount.string(), dest.string(), set.udid});
        std::optional<double> peer_rate;
        // The script ends with 3 when the phone could not be mounted. The row is then marked as
        // skipped, and ours gets no vs_peer figure.
        if (peer.usage.status == 3) {
            peer.note = "skipped: " + last_line(peer.usage.errors);
        } else {
            check_copies(peer, set, dest);
            if (peer.note.empty()) peer_rate = peer.mb_per_s();
        }
        print_row(peer);
        clear(dest);

        for (int workers : options_.workers) {
            Row ours = make_row("ours " + std::to_string(workers) + " worker" + (workers == 1 ? "" : "s"), set.label, delay);
            ours.usage = run_case(self({"ours", set.udid, set.list_file, dest.string(), std::to_string(workers)}));
            check_copies(ours, set, dest);
            // Ratios are worked out only between complete copies: 80 MB/s against a raw 100 MB/s
            // gives 0.8. The note, empty until here, then takes the time the child itself reported
            // for run(), without its start-up.
            if (ours.note.empty()) {
                if (raw.note.empty()) ours.vs_raw = ours.mb_per_s() / raw.mb_per_s();
                if (peer_rate) ours.vs_peer = ours.mb_per_s() / *peer_rate;
                ours.note = "run() " + figure(ours.usage.output, "run_s") + " s";
            }
            print_row(ours);
            clear(dest);
        }
    }

    void scan(const Set& set, int delay) {
        Row walk = make_row("raw walk", set.label, delay);
        walk.usage = run_case(self({"raw-walk", set.udid}));
        // A child that printed no figure gives "", which atoll reads as 0.
        walk.files = std::atoll(figure(walk.usage.output, "files").c_str());
        if (walk.usage.status != 0) walk.note = "FAILED: " + last_line(walk.usage.errors);
        print_row(walk);

        Row ours = make_row("ours scan_media_afc", set.label, delay);
        ours.usage = run_case(self({"scan", set.udid}));
        ours.files = std::atoll(figure(ours.usage.output, "files").c_str());
        if (ours.usage.status != 0) {
            ours.note = "FAILED: " + last_line(ours.usage.errors + ours.usage.output);
        } else if (walk.usage.status == 0) {
            // Raw time over our time, so that above 1 means faster as in the transfer rows: a walk
            // of 2 s against a scan of 4 s gives 0.5.
            ours.vs_raw = walk.usage.wall_seconds / ours.usage.wall_seconds;
        }
        print_row(ours);
    }

    // A first run copies set c; then the same run again finds every file already saved: its
    // recovery check re-hashes every copy, compared with hashing them in one plain thread.
    void recovery(const Set& set) {
        const fs::path dest = work_ / "dest";
        clear(dest);
        // Clears the delay left by the last round of the main loop.
        phone_->control({{"cmd", "set_fault"}, {"fault", {{"delay_ms", 0}}}});
        Row first = make_row("ours 3, first run", set.label, 0);
        first.usage = run_case(self({"ours", set.udid, set.list_file, dest.string(), "3"}));
        check_copies(first, set, dest);
        if (first.note.empty()) first.note = "run() " + figure(first.usage.output, "run_s") + " s";
        print_row(first);

        Row hash = make_row("hash copies, 1 thread", set.label, 0);
        // Reads the copies the first run has just left, so it must come after that run and before
        // anything clears the folder.
        hash.usage = run_case(self({"hash", (dest / "DCIM").string()}));
        hash.files = set.media.files;
        hash.bytes = set.bytes;
        hash.note = "SHA-256 with 1 MiB reads (page cache warm)";
        print_row(hash);

        // The destination is not cleared between rounds, so each delay meets the same finished
        // copies and only the phone's answer time changes.
        for (int delay : options_.delays) {
            phone_->control({{"cmd", "set_fault"}, {"fault", {{"delay_ms", delay}}}});
            Row again = make_row("ours 3, second run", set.label, delay);
            again.usage = run_case(self({"ours", set.udid, set.list_file, dest.string(), "3"}));
            // Counts the copies again, so a second run that lost or changed the size of some shows
            // up as incomplete.
            check_copies(again, set, dest);
            if (again.note.empty()) {
                const std::string check = figure(again.usage.output, "recovery_s");
                again.note = "recovery check " + check + " s";
                // The comparison is left out when the hashing failed or the child reported no
                // check time. A check of 3 s against 2 s of hashing reads "1.50 x hashing"; the
                // hashing time is that of the whole child process.
                if (hash.usage.status == 0 && !check.empty()) {
                    again.note += " = " + seconds_text(std::atof(check.c_str()) / hash.usage.wall_seconds) + " x hashing";
                }
                again.note += ", run() " + figure(again.usage.output, "run_s") + " s, skipped " +
                              figure(again.usage.output, "skipped");
            }
            print_row(again);
        }
        clear(dest);
    }

    BenchOptions options_;
    fs::path work_;
    std::map<std::string, Set> sets_;
    // Empty until the media sets and the scenario file exist; cleanup() may run before that, when
    // building them fails.
    std::unique_ptr<simphone::SimPhoneProcess> phone_;
};

}  // namespace

// Returns 0 once the cases have run, even if some rows are marked as failed; errors of the bench
// itself come out as exceptions.
int run_bench(const BenchOptions& options) { return Bench(options).run(); }

}  // namespace ky::bench
