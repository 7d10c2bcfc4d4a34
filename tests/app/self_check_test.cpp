// The packaged self-check (--smoke-test): the real program on a private display, passing with its
// own modules and failing, with status 1 and no dialog, with a part missing or a stand-in window
// whose library browser is wrong; and each check's own rules with components put in its place.

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/self_check.h"
#include "core/error.h"
#include "core/resource_folder.h"
#include "tests/app/log_records.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace ky::entry {
namespace {

namespace fs = std::filesystem;
using ky::testing::Launch;
using ky::testing::ProgramResult;
using ky::testing::read_log;
using ky::testing::run_program;
using ky::testing::TempDir;
using ky::testing::VirtualDisplay;
using module_entries::PreviewAnswer;
using module_entries::PreviewAnswerCallback;
using module_entries::PreviewLoaderHandle;

const std::string FAILED = "ERROR main: Application startup or event loop failed.";
const std::string PASSED = "INFO main: Packaged runtime smoke test passed.";
const std::string CLOSED = "INFO main: Kestrelyn closed.";
const std::string BUILT = "INFO gui: Stand-in window built.";

// The line that _check_runtime's result gives: the libheif this machine has.
std::string runtime_verified() {
    return std::string("INFO main: Runtime imports verified; HEIF codec: ") + heif_get_version();
}

// --- The program ---

// Per-user folders of one run, a usbmuxd socket address where nothing listens (no phone), and,
// for a run from a folder of its own, a copy of the program beside the modules and resources an
// installed copy has there, each one left out or replaced as the case asks. Such a copy's webdesk
// is a stand-in that names the copied page folder.
class RunFolder {
  public:
    // `gui`: a stand-in copied as gui.so; none: the program in the build tree with its own modules.
    RunFolder(const char* gui, const std::vector<std::string>& left_out) : own_copy_(gui != nullptr) {
        if (!own_copy_) return;
        fs::copy_file(KY_KESTRELYN, dir_ / "Kestrelyn");
        fs::copy_file(KY_PHONE_BRIDGE_LIBRARY, dir_ / "libphone_bridge.so");
        fs::copy_file(fs::path(KY_STANDIN_DIR) / "standin_webdesk_result.so", dir_ / "webdesk.so");
        fs::copy_file(fs::path(KY_STANDIN_DIR) / (std::string(gui) + ".so"), dir_ / "gui.so");
        for (const char* folder : {"webui", "ui_assets"})
            fs::copy(resource_folder() / folder, dir_ / folder, fs::copy_options::recursive);
        for (const std::string& name : left_out) fs::remove(dir_ / name);
    }

    Launch launch(std::optional<std::string> display) const {
        return Launch{own_copy_ ? dir_ / "Kestrelyn" : fs::path(KY_KESTRELYN),
                      {"--smoke-test"},
                      {{"HOME", dir_.path() / "home"},
                       {"XDG_STATE_HOME", dir_.path() / "state"},
                       {"XDG_DATA_HOME", dir_.path() / "data"},
                       {"XDG_CONFIG_HOME", dir_.path() / "config"},
                       {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir_.path() / "no-usbmuxd.sock").string()},
                       {"DISPLAY", std::move(display)}}};
    }
    fs::path log_path() const { return dir_ / "state" / "Kestrelyn" / "logs" / "Kestrelyn.log"; }

  private:
    TempDir dir_;
    bool own_copy_;
};

struct ProgramRow {
    const char* name;
    const char* gui;  // stand-in, or none for the program with its own modules
    std::vector<std::string> left_out;
    bool display;  // a run that fails before any window needs none, so a dialog would show on standard error
    int status;
    std::vector<std::string> records;  // every record after the start line, or the last ones
    std::string trace;                 // what the failure's trace holds
    bool last_only = false;            // `records` are the log's last records
};

void PrintTo(const ProgramRow& row, std::ostream* os) {
    *os << row.name;
}

std::vector<ProgramRow> program_rows() {
    return {
        {"passes with its own modules", nullptr, {}, true, 0, {PASSED, CLOSED}, "", true},
        {"page file missing, before any window",
         "standin_gui_all_rows",
         {"webui/app.css"},
         false,
         1,
         {FAILED},
         "The interface file app.css is missing."},
        {"window putting every row of a month in the tree",
         "standin_gui_all_rows",
         {},
         true,
         1,
         {runtime_verified(), BUILT, FAILED},
         "The packaged library selection check failed."},
        {"window whose year filter keeps the video",
         "standin_gui_year_keeps_video",
         {},
         true,
         1,
         {runtime_verified(), BUILT, FAILED},
         "The packaged date filter check failed."},
        {"preview sample missing",
         "standin_gui_library",
         {"ui_assets/preview-smoke.heic"},
         true,
         1,
         {runtime_verified(), BUILT, FAILED},
         "preview-smoke.heic"},
    };
}

class SelfCheckProgram : public ::testing::TestWithParam<ProgramRow> {};

TEST_P(SelfCheckProgram, ExitStatusAndLastLines) {
    const ProgramRow& row = GetParam();
    RunFolder folder(row.gui, row.left_out);
    std::optional<VirtualDisplay> server;
    if (row.display) server.emplace();
    const ProgramResult result =
        run_program(folder.launch(server ? std::optional(server->name()) : std::nullopt));
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_EQ(result.err, "") << "a dialog's text, or something else on standard error";
    EXPECT_EQ(result.out, "");

    const std::vector<ky::testing::LogRecord> records = read_log(folder.log_path());
    ASSERT_FALSE(records.empty()) << "no log at " << folder.log_path();
    EXPECT_TRUE(records.front().line.starts_with("INFO main: Kestrelyn starting (")) << records.front().line;
    std::vector<std::string> lines;
    for (std::size_t i = 1; i < records.size(); ++i) lines.push_back(records[i].line);
    if (row.last_only && lines.size() > row.records.size())
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(row.records.size()));
    EXPECT_EQ(lines, row.records);
    if (row.status == 0) {
        // The runtime check's line comes before any window's.
        const auto verified = std::find_if(records.begin(), records.end(), [](const auto& record) {
            return record.line == runtime_verified();
        });
        EXPECT_NE(verified, records.end());
        EXPECT_TRUE(verified == records.begin() + 1) << "not right after the start line";
    }
    if (!row.trace.empty()) {
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().trace.find(row.trace), std::string::npos) << records.back().trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SelfCheckProgram, ::testing::ValuesIn(program_rows()),
                         ky::testing::CaseName());

// --- The runtime check with its components in our hands ---

struct RuntimeRow {
    const char* name;
    bool native = true;
    std::optional<std::string> heif = "1.15.1";
    std::string missing_page = "";  // a page file left out (or made a folder, see below)
    bool page_is_folder = false;    // the page "file" is a folder of that name
    bool protocol = true;           // create_using_usbmux and AfcService there
    bool listing_fails = false;
    std::string error = "";  // none: it passes and returns `heif`
    int listed = 1;          // calls of list_devices
};

void PrintTo(const RuntimeRow& row, std::ostream* os) {
    *os << row.name;
}

const RuntimeRow RUNTIME_ROWS[] = {
    {.name = "native back end lists once"},
    {.name = "without the native back end nothing is listed", .native = false, .listed = 0},
    {.name = "codec without a libheif entry", .heif = std::nullopt},
    {.name = "page file missing", .missing_page = "app.js", .error = "The interface file app.js is missing."},
    {.name = "page file is a folder",
     .missing_page = "icons.svg",
     .page_is_folder = true,
     .error = "The interface file icons.svg is missing."},
    {.name = "pages before the protocol",
     .missing_page = "index.html",
     .protocol = false,
     .error = "The interface file index.html is missing."},
    {.name = "protocol not callable",
     .protocol = false,
     .error = "The device protocol runtime is unavailable."},
    {.name = "listing fails", .listing_fails = true, .error = "usbmuxd refused the listing"},
};

class SelfCheckRuntime : public ::testing::TestWithParam<RuntimeRow> {};

std::atomic<int> listings{0};
std::atomic<bool> listing_fails{false};
bool native_yes() {
    return true;
}
bool native_no() {
    return false;
}
std::size_t count_listing() {
    ++listings;
    if (listing_fails) throw Error("usbmuxd refused the listing");
    return 0;
}
void callable() {}

TEST_P(SelfCheckRuntime, ChecksInOrder) {
    const RuntimeRow& row = GetParam();
    TempDir pages;
    for (const char* name : {"index.html", "app.js", "app.css", "icons.svg", "demo.js"})
        if (name != row.missing_page) ky::testing::write_file(pages / name, "x");
    if (row.page_is_folder) fs::create_directory(pages / row.missing_page);
    listings = 0;
    listing_fails = row.listing_fails;
    std::vector<std::string> loaded;

    const RuntimeComponents components{
        .phone_bridge =
            [&] {
                loaded.push_back("phone_bridge");
                phone_bridge::RuntimeEntries entries;
                entries.NATIVE = row.native ? native_yes : native_no;
                entries.list_devices = count_listing;
                if (row.protocol) {
                    entries.create_using_usbmux = reinterpret_cast<const void*>(&callable);
                    entries.AfcService = reinterpret_cast<const void*>(&callable);
                }
                return entries;
            },
        .heif_codec =
            [&] {
                loaded.push_back("heif");
                return row.heif;
            },
        .tray_library = [&] { loaded.push_back("tray"); },
        .web_view_host = [&] { loaded.push_back("web view"); },
        .webdesk_page_folder =
            [&] {
                loaded.push_back("webdesk");
                return pages.path();
            },
    };
    if (row.error.empty()) {
        EXPECT_EQ(_check_runtime(components), row.heif);
    } else {
        try {
            _check_runtime(components);
            ADD_FAILURE() << "passed";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), row.error);
        }
    }
    EXPECT_EQ(listings, row.listed);
    if (!row.listing_fails) {
        EXPECT_EQ(loaded, (std::vector<std::string>{"phone_bridge", "heif", "tray", "web view", "webdesk"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SelfCheckRuntime, ::testing::ValuesIn(RUNTIME_ROWS), ky::testing::CaseName());

// The real components load on this machine: what the program's own run relies on.
TEST(SelfCheckRuntimeComponents, RealOnesLoad) {
    const RuntimeComponents real = runtime_components();
    EXPECT_EQ(real.heif_codec(), std::optional<std::string>(heif_get_version()));
    EXPECT_NO_THROW(real.tray_library());
    EXPECT_NO_THROW(real.web_view_host());
    const phone_bridge::RuntimeEntries bridge = real.phone_bridge();
    EXPECT_TRUE(bridge.NATIVE && bridge.list_devices && bridge.create_using_usbmux && bridge.AfcService);
}

// --- The preview check ---

// What the check did with its loader; outlives the loader, which the check owns.
struct LoaderUse {
    int requests = 0;
    int stops = 0;
    bool had_thread = false;
    std::optional<double> waited;
};

// Holds the loader under test and records what the check does with it.
class RecordingLoader final : public PreviewLoaderHandle {
  public:
    // `inner`: the loader that answers; none: one that never answers and has a thread.
    RecordingLoader(std::unique_ptr<PreviewLoaderHandle> inner, std::shared_ptr<LoaderUse> use)
        : inner_(std::move(inner)), use_(std::move(use)) {}

    void request(std::int64_t token, const std::optional<std::string>& device_id,
                 const std::string& connection_type, const std::string& remote, std::int64_t size,
                 const std::optional<std::string>& local_path) override {
        ++use_->requests;
        if (inner_) inner_->request(token, device_id, connection_type, remote, size, local_path);
    }
    void stop() override {
        ++use_->stops;
        use_->had_thread = has_thread();
        if (inner_) inner_->stop();
    }
    bool has_thread() const override { return inner_ ? inner_->has_thread() : use_->requests > 0; }
    bool wait_ended(double seconds) const override {
        use_->waited = seconds;
        return inner_ ? inner_->wait_ended(seconds) : false;
    }

  private:
    std::unique_ptr<PreviewLoaderHandle> inner_;
    std::shared_ptr<LoaderUse> use_;
};

// Answers every request at once on the caller's thread with a fixed answer.
class FixedAnswerLoader final : public PreviewLoaderHandle {
  public:
    FixedAnswerLoader(PreviewAnswerCallback callback, PreviewAnswer answer)
        : callback_(std::move(callback)), answer_(std::move(answer)) {}
    void request(std::int64_t token, const std::optional<std::string>&, const std::string&,
                 const std::string&, std::int64_t, const std::optional<std::string>&) override {
        PreviewAnswer answer = answer_;
        answer.token = token;
        callback_(answer);
    }
    void stop() override {}
    bool has_thread() const override { return false; }
    bool wait_ended(double) const override { return true; }

  private:
    PreviewAnswerCallback callback_;
    PreviewAnswer answer_;
};

enum class Loader { real, silent, answers_error };
enum class Sample { real, other_size, missing };

struct PreviewRow {
    const char* name;
    Loader loader;
    Sample sample;
    std::string error;  // none: it passes
};

void PrintTo(const PreviewRow& row, std::ostream* os) {
    *os << row.name;
}

const PreviewRow PREVIEW_ROWS[] = {
    {"real loader decodes the sample", Loader::real, Sample::real, ""},
    {"photo of another size", Loader::real, Sample::other_size,
     "The packaged HEIC photo preview check failed."},
    {"loader that never answers", Loader::silent, Sample::real,
     "The packaged HEIC photo preview check failed."},
    {"loader that answers with an error", Loader::answers_error, Sample::real,
     "The packaged HEIC photo preview check failed."},
    {"sample missing", Loader::silent, Sample::missing, "preview-smoke.heic"},
};

class SelfCheckPreview : public ::testing::TestWithParam<PreviewRow> {};

TEST_P(SelfCheckPreview, AnswerWithinTheLimitThenStopped) {
    const PreviewRow& row = GetParam();
    TempDir dir;
    LightboxCheck check = lightbox_check();
    if (row.sample == Sample::other_size) {
        ky::testing::make_heic(dir.path(), {.width = 32, .height = 16, .name = "preview-smoke.heic"});
        check.sample = dir / "preview-smoke.heic";
    }
    if (row.sample == Sample::missing) check.sample = dir / "ui_assets" / "preview-smoke.heic";
    // The limits only bound the silent loader; a passing check answers long before them.
    if (row.loader == Loader::silent) {
        check.answer_limit = std::chrono::milliseconds(30);
        check.thread_limit = std::chrono::milliseconds(20);
    }

    auto use = std::make_shared<LoaderUse>();
    const auto real_loader = check.make_loader;
    check.make_loader = [&](PreviewAnswerCallback callback) -> std::unique_ptr<PreviewLoaderHandle> {
        std::unique_ptr<PreviewLoaderHandle> inner;
        if (row.loader == Loader::real) inner = real_loader(std::move(callback));
        if (row.loader == Loader::answers_error)
            inner = std::make_unique<FixedAnswerLoader>(
                std::move(callback),
                PreviewAnswer{.token = 0,
                              .image_size = std::nullopt,
                              .error = "Could not preview this photo: the cable came loose."});
        return std::make_unique<RecordingLoader>(std::move(inner), use);
    };

    const auto started = std::chrono::steady_clock::now();
    if (row.error.empty()) {
        EXPECT_NO_THROW(_check_lightbox_runtime(check));
    } else {
        try {
            _check_lightbox_runtime(check);
            ADD_FAILURE() << "passed";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(row.error), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(use->requests, row.sample == Sample::missing ? 0 : 1);
    EXPECT_EQ(use->stops, 1) << "the loader is stopped on every way out";
    if (use->had_thread) {
        EXPECT_EQ(use->waited, std::chrono::duration<double>(check.thread_limit).count());
    } else {
        EXPECT_FALSE(use->waited);
    }
    if (row.loader == Loader::silent && row.sample == Sample::real) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, check.answer_limit);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SelfCheckPreview, ::testing::ValuesIn(PREVIEW_ROWS), ky::testing::CaseName());

}  // namespace
}  // namespace ky::entry
