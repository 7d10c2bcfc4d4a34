// The Apple support check over fake root folders.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/log.h"
#include "tests/support/temp_dir.h"
#include "watch/driver_check.h"

namespace ky::driver_check {
namespace {

namespace fs = std::filesystem;

const std::string INSTALLED = "Package: usbmuxd\nStatus: install ok installed\nVersion: 1.1.1\n\n";
// Both packages are named but neither is installed, so a mere mention in the status file must not
// count as a sign.
const std::string REMOVED = "Package: usbmuxd\nStatus: deinstall ok config-files\n\n"
                            "Package: libimobiledevice6\nStatus: install ok not-installed\n";

class FakeRoot {
public:
    void file(const std::string& path, const std::string& content = "") {
        fs::create_directories((dir_ / path).parent_path());
        std::ofstream(dir_ / path, std::ios::binary) << content;
    }
    void folder(const std::string& path) { fs::create_directories(dir_ / path); }
    CheckOptions options() const { return {.root = dir_.path()}; }

private:
    testing::TempDir dir_;
};

struct Row {
    std::string name;
    std::function<void(FakeRoot&)> setup;
    bool detected;
    std::string status;
};

// Strong signs are an installed package, the udev rule, the unit and the daemon, and one of them
// is enough for detected; a folder in place of the rule or the daemon does not count. A process,
// the socket or the pairing folder is weak: with nothing stronger the status is inconclusive and
// detected stays false. A package list that can't be read is inconclusive too, since absence can't
// be shown.
TEST(DriverCheck, StatusFollowsStrongAndWeakSigns) {
    const auto status_file = [](std::string text) {
        // The text is captured by value because the returned function runs after this call has
        // ended.
        return [text](FakeRoot& root) { root.file("var/lib/dpkg/status", text); };
    };
    // Most rows write an empty status file, because a missing one alone would make the result
    // inconclusive and hide what the row is about. The last row gives its length, 18, since the
    // text goes on past a zero byte: 16 characters, the zero and one byte more.
    const Row rows[] = {
        {"nothing", status_file(REMOVED), false, "not_found"},
        {"only a package", status_file(INSTALLED), true, "detected"},
        {"only the udev rule", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.file("usr/lib/udev/rules.d/39-usbmuxd.rules"); }, true, "detected"},
        {"only the unit", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.file("etc/systemd/system/usbmuxd.service"); }, true, "detected"},
        {"only the daemon", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.file("sbin/usbmuxd"); }, true, "detected"},
        {"the daemon path a folder", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.folder("usr/sbin/usbmuxd"); }, false, "not_found"},
        {"the rule path a folder", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.folder("lib/udev/rules.d/39-usbmuxd.rules"); }, false, "not_found"},
        {"only a process", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.file("proc/42/comm", "bash\n"); r.file("proc/77/comm", "usbmuxd\n"); }, false, "inconclusive"},
        {"only the socket", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.file("var/run/usbmuxd"); }, false, "inconclusive"},
        {"only the pairing folder", [](FakeRoot& r) { r.file("var/lib/dpkg/status"); r.folder("var/lib/lockdown"); }, false, "inconclusive"},
        {"no status file", [](FakeRoot&) {}, false, "inconclusive"},
        {"an unreadable status file", [](FakeRoot& r) { r.folder("var/lib/dpkg/status"); }, false, "inconclusive"},
        {"an unreadable status file and the rule", [](FakeRoot& r) { r.folder("var/lib/dpkg/status"); r.file("etc/udev/rules.d/39-usbmuxd.rules"); }, true, "detected"},
        {"a status file that is no text", status_file(std::string("Package: usbmuxd\0\xff", 18)), false, "inconclusive"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new root for each row, so that no sign is carried over.
        FakeRoot root;
        row.setup(root);
        const auto [detected, details] = sanity_check_with_details(root.options());
        EXPECT_EQ(detected, row.detected);
        EXPECT_EQ(details["status"], row.status);
    }
}

TEST(DriverCheck, InventoryNamesWhatItFoundAndWhyItFailed) {
    FakeRoot root;
    // REMOVED ends inside its last entry, so the extra line break closes it. libimobiledevice6 is
    // there twice, first not installed, then installed, and the installed entry counts. In the
    // result usbmuxd comes first, though its installed entry is the last in the file.
    root.file("var/lib/dpkg/status", REMOVED + "\nPackage: libimobiledevice6\nStatus: install ok installed\n\n" + INSTALLED);
    root.file("proc/77/comm", "usbmuxd\n");
    EXPECT_EQ(_store_and_process_evidence(root.options().root).dump(),
              R"({"packages":["usbmuxd","libimobiledevice6"],"processes":["usbmuxd"],"package_error":false,"process_error":false})");

    // The three kinds are no file, a folder where the file should be, and text that is not valid
    // UTF-8: the byte C3 needs a continuation byte, and a bracket is none.
    const struct {
        std::function<void(FakeRoot&)> setup;
        std::string kind;
    } failures[] = {{[](FakeRoot&) {}, "missing"},
                    {[](FakeRoot& r) { r.folder("var/lib/dpkg/status"); }, "os_error"},
                    {[](FakeRoot& r) { r.file("var/lib/dpkg/status", "Package: \xC3(\n"); }, "decode"}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.kind);
        FakeRoot failing;
        failure.setup(failing);
        // A running usbmuxd is present, yet the expected record has no processes and process_error
        // is set: a failed package read drops the process evidence as well.
        failing.file("proc/77/comm", "usbmuxd\n");
        EXPECT_EQ(_store_and_process_evidence(failing.options().root).dump(),
                  R"({"packages":[],"processes":[],"package_error":true,"process_error":true,"probe_error":")" +
                      failure.kind + "\"}");
    }
}

TEST(DriverCheck, OverridesCountOnlyAsExactlyOneAndNoAppleWins) {
    // A null entry stands for an unset variable. The values with a space before or after the 1
    // show that nothing is trimmed.
    const struct {
        const char* no_apple;
        const char* apple;
        bool rule;
        bool detected;
        std::string status;
    } rows[] = {
        {"1", "1", true, false, "not_found"},  {"1", nullptr, false, false, "not_found"},
        {nullptr, "1", false, true, "detected"}, {"1 ", nullptr, true, true, "detected"},
        {"yes", nullptr, true, true, "detected"}, {"2", nullptr, true, true, "detected"},
        {nullptr, "yes", false, false, "inconclusive"}, {nullptr, " 1", false, false, "inconclusive"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.no_apple ? row.no_apple : "(unset)") + " / " + (row.apple ? row.apple : "(unset)"));
        testing::ScopedEnv no_apple("VCOPIER_SIMULATE_NO_APPLE", row.no_apple);
        testing::ScopedEnv apple("VCOPIER_SIMULATE_APPLE", row.apple);
        FakeRoot root;
        root.file("var/lib/dpkg/status");
        root.folder("var/lib/lockdown");  // a weak sign, which NO_APPLE also overrules
        // The rule is a strong sign, so a NO_APPLE value that does not count leaves detected;
        // without the rule, the pairing folder leaves inconclusive.
        if (row.rule) root.file("lib/udev/rules.d/39-usbmuxd.rules");
        const auto [detected, details] = sanity_check_with_details(root.options());
        EXPECT_EQ(detected, row.detected);
        EXPECT_EQ(details["status"], row.status);
        EXPECT_EQ(details["override_simulated_no_apple"], row.no_apple && std::string(row.no_apple) == "1");
        // The record says which variables were set to 1, not which one won: in the first row both
        // flags are true, though the status is not_found.
        EXPECT_EQ(details["override_simulated_apple"], row.apple && std::string(row.apple) == "1");
    }
}

TEST(DriverCheck, TheRecordKeepsItsKeyOrderAndTheLogLineShowsIt) {
    std::ostringstream log;
    attach_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    // A 1 set outside the test would change the status and the override flags checked below.
    testing::ScopedEnv no_apple("VCOPIER_SIMULATE_NO_APPLE", nullptr);
    testing::ScopedEnv apple("VCOPIER_SIMULATE_APPLE", nullptr);
    FakeRoot root;  // no status file: the record holds probe_error too
    const auto [detected, details] = sanity_check_with_details(root.options());
    std::vector<std::string> keys;
    // Iterating gives the keys in their stored order, so a key that only moved is caught too.
    for (const auto& item : details.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "registry_hit", "files_hit", "store_registry_hint", "packages",
                                              "processes", "package_error", "process_error", "probe_error", "status",
                                              "override_simulated_no_apple", "override_simulated_apple",
                                              "advisory_only"}));
    EXPECT_EQ(details["platform"], "linux");
    EXPECT_EQ(details["advisory_only"], true);
    EXPECT_NE(log.str().find(_log_text(details)), std::string::npos) << log.str();
    EXPECT_EQ(_log_text(details),
              "Apple connection support: "
              R"({"platform":"linux","registry_hit":false,"files_hit":false,"store_registry_hint":false,)"
              R"("packages":[],"processes":[],"package_error":true,"process_error":true,"probe_error":"missing",)"
              R"("status":"inconclusive","override_simulated_no_apple":false,"override_simulated_apple":false,)"
              R"("advisory_only":true})");
}

TEST(DriverCheck, TheSetupGuideIsOpenedButNothingIsInstalled) {
    std::vector<std::string> opened;
    // Makes an opener that notes each address and gives a fixed answer, so a test can tell the
    // function's own result from whether opening worked.
    const auto opener = [&opened](bool works) {
        return [&opened, works](const std::string& uri) {
            opened.push_back(uri);
            return works;
        };
    };
    // The opener succeeded, but false still comes back because nothing was installed. The two
    // calls below return the opener's own answer.
    EXPECT_FALSE(install_bundled_drivers(opener(true)));
    EXPECT_TRUE(open_apple_devices_download(opener(true)));
    EXPECT_FALSE(open_itunes_download(opener(false)));
    ASSERT_EQ(opened.size(), 3u);
    for (const auto& uri : opened) EXPECT_EQ(uri, APPLE_DEVICES_HELP_URL());
    EXPECT_TRUE(APPLE_DEVICES_HELP_URL().starts_with("file:///"));
    EXPECT_TRUE(APPLE_DEVICES_HELP_URL().ends_with("/ui_assets/help.html#connect"));
}

}  // namespace
}  // namespace ky::driver_check
