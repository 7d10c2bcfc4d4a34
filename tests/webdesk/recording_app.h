/*
 * Nearly every override hands its name and arguments to one private function, which appends the
 * call to a list and looks up the answer under the same lock. A test sets answers before the calls
 * they are meant for and reads the list back afterwards. Picture lookups do not use the answers:
 * they depend on the library number and on which files exist in the folder.
 */
#pragma once
// A stand-in for the application object behind the bridge and the local server: it records
// every call with its arguments and answers what the test set, and serves cached thumbnails and
// saved previews from a folder. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "webdesk/page_calls.h"
#include "webdesk/served_app.h"
#include "webdesk/web_desk.h"

namespace ky::testing {

class RecordingApp : public webdesk::PageCalls, public webdesk::ServedApp {
  public:
    using Value = nlohmann::ordered_json;
    using ThumbSize = webdesk::ThumbSize;

    // `args` is an array of the arguments in call order, empty for a call without any. The
    // defaulted comparison lets a test compare a whole list of calls at once.
    struct Call {
        std::string name;
        Value args;
        bool operator==(const Call&) const = default;
    };

    // The library generation whose pictures it serves; every other one has none.
    static constexpr std::uint64_t LIBRARY = 3;

    // `images`: the folder of cached thumbnails ("<id>-360.jpg", "<id>-1600.jpg") and saved
    // previews ("saved-<id>.jpg") of the library LIBRARY.
    explicit RecordingApp(std::filesystem::path images = {}, bool demo = false)
        : images_(std::move(images)), demo_(demo), token_(webdesk::_make_token()) {}

    // The answer of the call `name` from now on (by default {"call": name} for records, true
    // for yes/no answers). An answer that is a text starting "throw:" is thrown as ky::Error.
    void answer(const std::string& name, Value value) {
        std::lock_guard hold(lock_);
        // Replaces an earlier answer for the same name; it then serves each later call, not just
        // the next one.
        answers_[name] = std::move(value);
    }
    // Returns a copy, so calls recorded later by other threads do not change what the test is
    // looking at.
    std::vector<Call> calls() const {
        std::lock_guard hold(lock_);
        return calls_;
    }
    static std::filesystem::path thumb_name(std::int64_t id, ThumbSize size) {
        return std::to_string(id) + (size == ThumbSize::LARGE ? "-1600.jpg" : "-360.jpg");
    }

    Value snapshot() override { return record("snapshot", Value::array()); }
    Value scan(bool quiet) override { return record("scan", {quiet}); }
    // A call without a result drops its answer, but a "throw:" answer still throws from it.
    void cancel_scan() override { record("cancel_scan", Value::array()); }
    Value library_payload() override { return record("library_payload", Value::array()); }
    std::vector<std::int64_t> want_thumbs(const std::vector<std::int64_t>& ids, ThumbSize size,
                                          std::optional<std::uint64_t> library) override {
        // A missing library is recorded as null, while the lookup below falls back to LIBRARY.
        // Only a "throw:" answer has an effect here; the returned ids depend on the files.
        record("want_thumbs",
               {ids, size == ThumbSize::LARGE ? "LARGE" : "SMALL", library ? Value(*library) : Value()});
        std::vector<std::int64_t> cached;
        for (std::int64_t id : ids)
            if (cached_thumb(library.value_or(LIBRARY), id, size)) cached.push_back(id);
        return cached;
    }
    Value choose_folder() override { return record("choose_folder", Value::array()); }
    Value set_setting(const std::string& name, const Value& value) override {
        return record("set_setting", {name, value});
    }
    Value dest_info() const override { return record("dest_info", Value::array()); }
    Value start_transfer(const Value& ids, const Value& library, bool automatic) override {
        return record("start_transfer", {ids, library, automatic});
    }
    void pause() override { record("pause", Value::array()); }
    void resume() override { record("resume", Value::array()); }
    void stop() override { record("stop", Value::array()); }
    void back_to_library() override { record("back_to_library", Value::array()); }
    void refresh_device() override { record("refresh_device", Value::array()); }
    Value open_path(const std::string& which) override { return yes("open_path", {which}); }
    bool open_link(const std::string& which) override { return yes("open_link", {which}); }
    Value set_auto_backup(bool enabled) override { return record("set_auto_backup", {enabled}); }
    void cancel_auto() override { record("cancel_auto", Value::array()); }
    Value set_launch_at_login(bool enabled) override { return record("set_launch_at_login", {enabled}); }
    void quit() override { record("quit", Value::array()); }
    void check_update(bool manual) override { record("check_update", {manual}); }
    bool install_update() override { return yes("install_update", Value::array()); }
    void skip_update() override { record("skip_update", Value::array()); }

    std::string page_token() const override { return token_; }
    bool demo_mode() const override { return demo_; }
    // Not recorded, so the lookups made by want_thumbs add no entries of their own to the list.
    std::optional<std::filesystem::path> cached_thumb(std::uint64_t library, std::int64_t item_id,
                                                      ThumbSize size) override {
        if (library != LIBRARY) return std::nullopt;
        return existing(images_ / thumb_name(item_id, size));
    }
    std::optional<std::filesystem::path> saved_preview(std::uint64_t library, std::int64_t item_id) override {
        // Recorded before the library is checked, so a request for another library shows up in the
        // list as well.
        record("saved_preview", {library, item_id});
        if (library != LIBRARY) return std::nullopt;
        return existing(images_ / ("saved-" + std::to_string(item_id) + ".jpg"));
    }

  private:
    std::optional<std::filesystem::path> existing(const std::filesystem::path& path) const {
        // Without the check for an empty folder, a bare name such as "7-360.jpg" would be looked
        // up in the working directory.
        if (images_.empty() || !std::filesystem::exists(path)) return std::nullopt;
        return path;
    }
    Value record(const std::string& name, Value args) const {
        std::lock_guard hold(lock_);
        // The call is stored before its answer is looked up, so a call that throws is in the list
        // too.
        calls_.push_back({name, std::move(args)});
        const auto found = answers_.find(name);
        if (found == answers_.end()) return Value{{"call", name}};
        // The prefix is six characters long: "throw:No phone" throws an Error with the text "No
        // phone".
        if (found->second.is_string() && found->second.get<std::string>().starts_with("throw:"))
            throw Error(found->second.get<std::string>().substr(6));
        return found->second;
    }
    bool yes(const std::string& name, Value args) {
        const Value answer = record(name, std::move(args));
        // The default answer is an object, not a boolean, so an unset call says true; only an
        // answer of false gives false.
        return answer.is_boolean() ? answer.get<bool>() : true;
    }

    // Guards calls_ and answers_. It is not recursive, so record must not be called while it is
    // held. The members after those two are const and are read without it.
    mutable std::mutex lock_;
    mutable std::vector<Call> calls_;  // dest_info is a const call
    std::map<std::string, Value> answers_;
    const std::filesystem::path images_;
    const bool demo_;
    const std::string token_;
};

}  // namespace ky::testing
