#include "webdesk/web_desk.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/error.h"
#include "launcher/version.h"
#include "webdesk/dest_info.h"
#include "webdesk/py_value.h"

namespace ky::webdesk {
namespace {

constexpr std::size_t TOKEN_BYTES = 18;

// The identity key of a phone: its serial text without "-", in lower case.
std::string identity_key(const Value& serial) {
    std::string key;
    for (const char c : py_value::str(serial))
        if (c != '-') key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return key;
}

}  // namespace

bool _same(const Value& a, const Value& b) {
    if (!py_value::truth(a) || !py_value::truth(b)) return false;
    return identity_key(a) == identity_key(b);
}

std::string _make_token() {
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    if (::RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw Error("The system's random source failed.");
    // 18 bytes are exactly 24 Base64 characters, so there is no padding to remove.
    std::array<unsigned char, TOKEN_BYTES / 3 * 4 + 1> text{};
    const int length = ::EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
    std::string token(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
    std::replace(token.begin(), token.end(), '+', '-');
    std::replace(token.begin(), token.end(), '/', '_');
    return token;
}

WebDesk::WebDesk(bool demo, bool background, Neighbours neighbours)
    : neighbours(std::move(neighbours)),
      demo(demo),
      visible(!background),
      token(_make_token()),
      settings(this->neighbours.app_data / "settings.json") {
    // The event queue exists before the services below, which may call back at once.
    thumbs = this->neighbours.make_thumbs(
        (this->neighbours.app_data / "thumbs").string(),
        [this](std::int64_t item_id, int size, bool ok, std::uint64_t library) {
            _thumb_ready(item_id, size, ok, library);
        });
    monitor = this->neighbours.make_watch([this](const Value& record) { _device_changed(record); });
    saved_previews = std::make_unique<SavedPreviews>(this->neighbours.app_data / "thumbs");
    // A demo shares the folder with a program that may be running: it leaves its previews alone.
    if (!demo) saved_previews->remove_earlier();
}

WebDesk::~WebDesk() {
    // Their threads call back into this object: stop them before any field goes.
    if (monitor) monitor->stop();
    if (thumbs) thumbs->stop();
    monitor.reset();
    thumbs.reset();
}

Value WebDesk::dest_info() const {
    return webdesk::dest_info(settings["dest"].get<std::string>());
}

Value WebDesk::snapshot() {
    // The running copy's figures of the moment: a paused copy posts none, and its clock stands
    // still, so these are the ones the page before showed. The transfer is asked without `_lock`.
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<CopyProgress> figures;
    {
        std::lock_guard lock(_lock);
        transfer = controller;
        figures = _copy_progress;
    }
    Value progress_now = nullptr;
    if (transfer && figures) progress_now = progress_payload(figures->figures(transfer->figures_now()));
    const double now = neighbours.clock->monotonic();

    std::lock_guard lock(_lock);
    const std::optional<std::filesystem::path> log_path = neighbours.get_log_path();
    Value run = nullptr;
    Value countdown = nullptr;
    Value scan_error = nullptr;
    Value activity;
    std::uint64_t mark = 0;
    {
        // One hold with the cut: the memory holds exactly the posts that no later batch carries.
        std::lock_guard events(_event_lock);
        if (is_transfer_phase(phase) || phase == "done") run = _memory.run();
        countdown = _memory.countdown(now);
        if (phase == "idle") scan_error = _memory.scan_error();
        activity = _memory.activity();
        mark = _cut_for_new_page();
    }
    _wake.set();
    if (run.is_object() && !progress_now.is_null() && controller == transfer) run["progress"] = progress_now;
    return Value{
        {"phase", phase},
        {"device", device},
        {"settings", settings.values()},
        {"dest", dest_info()},
        {"result", result},
        {"hasLibrary", !library.empty()},
        {"token", token},
        {"refreshing", refreshing},
        {"offline", offline.has_value() && !offline->empty()},
        {"launchAtLogin", demo ? false : neighbours.launch_at_login()},
        {"log", log_path ? log_path->string() : ""},
        {"version", version::VERSION},
        {"noTray", no_tray.load()},
        {"run", run},
        {"countdown", countdown},
        {"scanError", scan_error},
        {"activity", activity},
        {"mark", mark},
    };
}

void WebDesk::_set_phase(const std::string& new_phase, const Value& extra) {
    std::lock_guard lock(_lock);
    phase = new_phase;
    Value payload = extra.is_object() ? extra : Value::object();
    payload["phase"] = new_phase;
    emit("phase", payload);
}

bool WebDesk::_move_phase(std::initializer_list<std::string_view> from, const std::string& new_phase,
                          const Value& extra) {
    std::lock_guard lock(_lock);
    if (std::find(from.begin(), from.end(), std::string_view(phase)) == from.end()) return false;
    _set_phase(new_phase, extra);
    return true;
}

void WebDesk::_post_phase_if_current(const Value& payload) {
    std::lock_guard lock(_lock);
    if (payload.value("phase", std::string()) == phase) emit("phase", payload);
}

}  // namespace ky::webdesk
