#pragma once
// The calls of the application object that the page reaches through the bridge: one per page
// method (`set_setting` also reads the destination record). `WebDesk` implements them; the
// bridge depends only on this, so it is tested with a recording stand-in.
//
// Each call runs on the thread that delivers the page call (any thread; several at once) and
// may throw: the failure's text reaches the page as the call's error. A call this build does
// not offer yet throws ky::Error naming it, so the page sees a failed call, never a wrong answer.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/py_value.h"

namespace ky::webdesk {

// The two thumbnail sizes the page asks for: the grid's and the large view's.
enum class ThumbSize { SMALL, LARGE };

// A library generation as the page names it: a whole number (a numeric text is read as one).
// A negative one names no library, so it matches none. Throws the conversion error of any other
// value.
inline std::uint64_t library_generation(const nlohmann::ordered_json& library) {
    const std::int64_t number = py_value::whole_number(library);
    return number < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(number);
}

class PageCalls {
  public:
    using Value = nlohmann::ordered_json;

    virtual ~PageCalls() = default;

    // boot: the snapshot record.
    virtual Value snapshot() { _missing("snapshot"); }
    // scan: {ok: true} or {ok: false, message}; the bridge always asks for a normal scan.
    virtual Value scan(bool /*quiet*/) { _missing("scan"); }
    virtual void cancel_scan() { _missing("cancel_scan"); }
    // library: {items, saved, device}.
    virtual Value library_payload() { _missing("library_payload"); }
    // want_thumbs: the thumbnail service's `want` with at most 200 ids; the ids whose thumbnail
    // of that size is cached now, in the order asked. `library`, when the page names it, is the
    // library generation of the ids: for another one nothing is asked and nothing answered.
    virtual std::vector<std::int64_t> want_thumbs(const std::vector<std::int64_t>& /*ids*/,
                                                  ThumbSize /*size*/,
                                                  std::optional<std::uint64_t> /*library*/) {
        _missing("want_thumbs");
    }
    // choose_folder: the destination record after the dialog closed.
    virtual Value choose_folder() { _missing("choose_folder"); }
    // set_setting: the value as stored; throws ky::Error for a name that is no setting.
    virtual Value set_setting(const std::string& /*name*/, const Value& /*value*/) { _missing("set_setting"); }
    // The destination record {path, label, drive, free, total}.
    virtual Value dest_info() const { _missing("dest_info"); }
    // start_transfer: `ids` as the page sent them, chosen in the library generation `library`;
    // {ok: true} or {ok: false, message}.
    virtual Value start_transfer(const Value& /*ids*/, const Value& /*library*/, bool /*automatic*/) {
        _missing("start_transfer");
    }
    virtual void pause() { _missing("pause"); }
    virtual void resume() { _missing("resume"); }
    virtual void stop() { _missing("stop"); }
    virtual void back_to_library() { _missing("back_to_library"); }
    virtual void refresh_device() { _missing("refresh_device"); }
    // open_path: true once the target was handed to the desktop; false when there is nothing to
    // open; {ok: false, path, message} when the target could not be opened, with the reason.
    virtual Value open_path(const std::string& /*which*/) { _missing("open_path"); }
    virtual bool open_link(const std::string& /*which*/) { _missing("open_link"); }
    // set_auto_backup: {ok: true, phones} or {ok: false, message}.
    virtual Value set_auto_backup(bool /*enabled*/) { _missing("set_auto_backup"); }
    virtual void cancel_auto() { _missing("cancel_auto"); }
    // set_launch_at_login: {ok: true, value} or {ok: false, message}.
    virtual Value set_launch_at_login(bool /*enabled*/) { _missing("set_launch_at_login"); }
    virtual void quit() { _missing("quit"); }
    virtual void check_update(bool /*manual*/) { _missing("check_update"); }
    virtual bool install_update() { _missing("install_update"); }
    virtual void skip_update() { _missing("skip_update"); }

  private:
    [[noreturn]] static void _missing(const char* call) {
        throw Error(std::string("This build cannot answer ") + call + " yet.");
    }
};

}  // namespace ky::webdesk
