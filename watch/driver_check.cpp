/*
 * Looks under a root folder for signs that a Linux system can talk to Apple devices, and opens a
 * help page on request. sanity_check_with_details gathers the file checks and the package and
 * process inventory, lets two environment variables override the outcome, sorts it into detected,
 * inconclusive or not_found, and logs the details. An installed file or package is enough for
 * detected; a pairing folder, a running process or a failed inventory makes the answer
 * inconclusive at best. The functions that open the page share one path to the URI opener.
 */
#include "watch/driver_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/resource_folder.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "platform/shell_open.h"

namespace fs = std::filesystem;

namespace ky::driver_check {
namespace {

// Written without a leading slash: joining an absolute path to the root would replace the root.
constexpr std::array<std::string_view, 3> RULE_FOLDERS = {"etc/udev/rules.d", "lib/udev/rules.d",
                                                          "usr/lib/udev/rules.d"};
constexpr std::array<std::string_view, 3> UNIT_FOLDERS = {"etc/systemd/system", "lib/systemd/system",
                                                          "usr/lib/systemd/system"};
constexpr std::array<std::string_view, 2> DAEMONS = {"usr/sbin/usbmuxd", "sbin/usbmuxd"};
constexpr std::array<std::string_view, 2> PACKAGES = {"usbmuxd", "libimobiledevice6"};

bool regular_file(const fs::path& path) {
    std::error_code error;
    // With the error_code form a missing or unreadable path gives false rather than an exception.
    return fs::is_regular_file(path, error);
}

// Set only when exactly "1", read anew each time.
bool override_set(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

// UTF-8 without NUL bytes (overlong forms are not looked for).
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The first byte tells how many continuation bytes follow, with 4 marking a byte that
        // cannot start a character. The bytes E2 82 AC give extra 2, pass the check of the top
        // bits twice, and move i on by 3.
        const std::size_t extra = byte < 0x80             ? 0
                                  : (byte & 0xE0) == 0xC0 ? 1
                                  : (byte & 0xF0) == 0xE0 ? 2
                                  : (byte & 0xF8) == 0xF0 ? 3
                                                          : 4;
        // i is below the size here, so the subtraction cannot wrap, and a character cut off at the
        // end of the text is refused before its bytes are read.
        if (byte == 0 || extra == 4 || extra > text.size() - i - 1) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// The packages among PACKAGES that dpkg's status text lists as installed, in PACKAGES' order.
Record installed_packages(const std::string& status) {
    std::vector<std::string> installed;
    std::istringstream lines(status);
    std::string line;
    std::string package;
    bool ok = false;
    const auto end_paragraph = [&] {
        // Decided at the end of a paragraph, so it does not matter whether the Package or the
        // Status line comes first.
        if (ok) installed.push_back(package);
        package.clear();
        ok = false;
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            end_paragraph();
        } else if (line.starts_with("Package: ")) {
            package = line.substr(9);
        } else if (line == "Status: install ok installed") {
            // The whole line has to match, so a removed package whose configuration remains is not
            // counted.
            ok = true;
        }
    }
    // The last paragraph may end with the file instead of a blank line.
    end_paragraph();
    Record found = Record::array();
    // A package listed twice, say for two architectures, still gives one entry.
    for (std::string_view name : PACKAGES)
        if (std::find(installed.begin(), installed.end(), name) != installed.end()) found.push_back(name);
    return found;
}

bool usbmuxd_running(const fs::path& root) {
    std::error_code error;
    if (fs::exists(root / "var/run/usbmuxd", error)) return true;
    // An unreadable proc folder or a failed step ends the search, and the answer is then false.
    for (fs::directory_iterator entry(root / "proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry->path() / "comm");
        std::string process;
        if (std::getline(comm, process) && process == "usbmuxd") return true;
    }
    return false;
}

enum class ReadResult { read, missing, failed };

// Appends to `text`, which therefore has to arrive empty, and after a failed read holds what came
// before the failure.
ReadResult read_whole(const fs::path& path, std::string& text) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ReadResult::failed;
        if (count == 0) return ReadResult::read;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// Both error flags are set because the process search is not run when the package status cannot be
// used. They count as weak signs, so without overrides a system that has no dpkg status and no
// other finds ends as inconclusive, not as not_found.
Record failed_inventory(const char* kind) {
    return Record{{"packages", Record::array()},
                  {"processes", Record::array()},
                  {"package_error", true},
                  {"process_error", true},
                  {"probe_error", kind}};
}

UriOpener or_gio(const UriOpener& open) {
    return open ? open : UriOpener([](const std::string& uri) { return platform::open_uri(uri); });
}

}  // namespace

const std::string& APPLE_DEVICES_HELP_URL() {
    static const std::string url = resources::HELP_URL() + "#connect";
    return url;
}

bool _registry_has_amds(const fs::path& root) {
    for (std::string_view folder : RULE_FOLDERS)
        if (regular_file(root / folder / "39-usbmuxd.rules")) return true;
    for (std::string_view folder : UNIT_FOLDERS)
        if (regular_file(root / folder / "usbmuxd.service")) return true;
    return false;
}

bool _common_driver_files_present(const fs::path& root) {
    for (std::string_view daemon : DAEMONS)
        if (regular_file(root / daemon)) return true;
    return false;
}

bool _store_registry_hint(const fs::path& root) {
    std::error_code error;
    return fs::exists(root / "var/lib/lockdown", error);
}

Record _store_and_process_evidence(const fs::path& root) {
    std::string status;
    switch (read_whole(root / "var/lib/dpkg/status", status)) {
        case ReadResult::missing:
            return failed_inventory("missing");
        case ReadResult::failed:
            return failed_inventory("os_error");
        case ReadResult::read:
            break;
    }
    if (!valid_utf8(status)) return failed_inventory("decode");
    Record processes = Record::array();
    if (usbmuxd_running(root)) processes.push_back("usbmuxd");
    return Record{{"packages", installed_packages(status)},
                  {"processes", processes},
                  {"package_error", false},
                  {"process_error", false}};
}

std::string _log_text(const Record& details) {
    // Compact output on one line; the replace handler swaps invalid UTF-8 for a substitute
    // character, where the default would throw.
    return "Apple connection support: " + details.dump(-1, ' ', false, Record::error_handler_t::replace);
}

std::pair<bool, Record> sanity_check_with_details(const CheckOptions& options) {
    // All four checks run even when an override is set, so the log still shows what was really
    // found.
    const bool registry_hit = _registry_has_amds(options.root);
    const bool files_hit = _common_driver_files_present(options.root);
    const bool store_registry_hint = _store_registry_hint(options.root);
    const Record inventory = _store_and_process_evidence(options.root);
    const bool no_apple = override_set("VCOPIER_SIMULATE_NO_APPLE");
    const bool apple = override_set("VCOPIER_SIMULATE_APPLE");

    // A running usbmuxd or a pairing folder alone never proves that the connection can work.
    const bool detected = !no_apple && (apple || registry_hit || files_hit || !inventory["packages"].empty());
    const bool weak_signs = store_registry_hint || !inventory["processes"].empty() ||
                            inventory["package_error"].get<bool>() || inventory["process_error"].get<bool>();
    // The no-Apple override wins over the other one and over any find, and gives not_found.
    // Without overrides, a running usbmuxd alone gives inconclusive with a false result, and an
    // installed usbmuxd package gives detected.
    const char* status = detected ? "detected" : weak_signs && !no_apple ? "inconclusive" : "not_found";

    Record details = Record{{"platform", "linux"},
                            {"registry_hit", registry_hit},
                            {"files_hit", files_hit},
                            {"store_registry_hint", store_registry_hint}};
    for (const auto& [key, value] : inventory.items()) details[key] = value;
    details["status"] = status;
    details["override_simulated_no_apple"] = no_apple;
    details["override_simulated_apple"] = apple;
    details["advisory_only"] = true;
    logger("driver_check")->info("{}", _log_text(details));
    return {detected, details};
}

bool sanity_check_apple_drivers(const CheckOptions& options) {
    return sanity_check_with_details(options).first;
}

bool open_apple_devices_download(const UriOpener& open) {
    return or_gio(open)(APPLE_DEVICES_HELP_URL());
}

bool open_itunes_download(const UriOpener& open) {
    return open_apple_devices_download(open);
}

// Installs nothing: it opens the help page, ignores the opener's answer and returns false, so the
// result does not tell whether the page opened.
bool install_bundled_drivers(const UriOpener& open) {
    logger("driver_check")->info("Opening official Apple device setup guidance.");
    open_apple_devices_download(open);
    return false;
}

}  // namespace ky::driver_check
