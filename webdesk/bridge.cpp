/*
 * Turns a page call, given as a method name and a JSON array, into a call on PageCalls. The name
 * is looked up in a fixed table whose entries hold the allowed argument counts and a small
 * handler. Once the count fits, the array is filled up with nulls and given to the handler, which
 * reads arguments by position, converts those the application wants as text, truth values or
 * numbers, and passes the others on as JSON. No state is kept between calls apart from the
 * constant table.
 */
#include "webdesk/bridge.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webdesk/py_value.h"

namespace ky::webdesk {
namespace {

using Value = Bridge::Value;

// The page asks for at most this many thumbnails a call; the rest of a longer list is dropped.
constexpr std::size_t WANT_LIMIT = 200;

// A text argument as the application compares it: a text as it is, anything else by its text
// form, which names no setting, folder or link.
std::string text_of(const Value& value) { return value.is_string() ? value.get<std::string>() : py_value::str(value); }

// Converts the whole request before the application is asked, so a failed conversion leaves
// nothing half requested. Only ids the application returns go into the answer, which starts as an
// array so that no ids gives [] and not null.
Value want_thumbs(PageCalls& app, const Value& ids, const Value& large, const Value& library) {
    if (!ids.is_array()) throw Error("want_thumbs needs a list of ids.");
    std::vector<std::int64_t> wanted;
    // Cut before conversion: with 250 ids the first 200 are read, and the last 50 are not even
    // looked at.
    const std::size_t count = std::min(ids.size(), WANT_LIMIT);
    wanted.reserve(count);
    for (std::size_t i = 0; i < count; ++i) wanted.push_back(py_value::whole_number(ids[i]));
    const ThumbSize size = py_value::truth(large) ? ThumbSize::LARGE : ThumbSize::SMALL;
    // A null library, also the result of leaving the argument out, means the request is tied to no
    // library generation.
    const std::optional<std::uint64_t> generation =
        library.is_null() ? std::nullopt : std::optional(library_generation(library));
    Value answer = Value::array();
    for (std::int64_t id : app.want_thumbs(wanted, size, generation)) answer.push_back(id);
    return answer;
}

// The order matters: the setting is stored first and the destination described afterwards, so a
// change of the destination already shows in the same answer. "value" is what the application
// returned from storing, which the page should take over in place of what it sent.
Value set_setting(PageCalls& app, const Value& name, const Value& value) {
    Value stored = app.set_setting(text_of(name), value);
    Value answer = Value::object();
    answer["value"] = std::move(stored);
    answer["dest"] = app.dest_info();
    return answer;
}

// One row of the method table. Handlers index `args` without checking its size, so `required` +
// `optional` must cover the highest index a handler uses. Handlers capture nothing, which lets
// them convert to the plain function pointer; those for calls without a result run the call and
// then yield a null Value through the comma operator.
struct PageMethod {
    std::string_view name;
    std::size_t required;
    std::size_t optional;
    // `args` holds `required` + `optional` entries, null where the page left an optional one out.
    Value (*run)(PageCalls& app, const Value& args);
};

// The page methods, in the page protocol's order; no other name is callable.
const PageMethod METHODS[] = {
    {"boot", 0, 0, [](PageCalls& app, const Value&) { return app.snapshot(); }},
    {"scan", 0, 0, [](PageCalls& app, const Value&) { return app.scan(false); }},
    {"cancel_scan", 0, 0, [](PageCalls& app, const Value&) { return app.cancel_scan(), Value(); }},
    {"library", 0, 0, [](PageCalls& app, const Value&) { return app.library_payload(); }},
    {"want_thumbs", 1, 2, [](PageCalls& app, const Value& a) { return want_thumbs(app, a[0], a[1], a[2]); }},
    {"choose_folder", 0, 0, [](PageCalls& app, const Value&) { return app.choose_folder(); }},
    {"set_setting", 2, 0, [](PageCalls& app, const Value& a) { return set_setting(app, a[0], a[1]); }},
    {"start_transfer", 2, 0,
     [](PageCalls& app, const Value& a) { return app.start_transfer(a[0], a[1], false); }},
    {"pause", 0, 0, [](PageCalls& app, const Value&) { return app.pause(), Value(); }},
    {"resume", 0, 0, [](PageCalls& app, const Value&) { return app.resume(), Value(); }},
    {"stop", 0, 0, [](PageCalls& app, const Value&) { return app.stop(), Value(); }},
    {"back_to_library", 0, 0, [](PageCalls& app, const Value&) { return app.back_to_library(), Value(); }},
    {"refresh_device", 0, 0, [](PageCalls& app, const Value&) { return app.refresh_device(), Value(); }},
    {"open_path", 1, 0, [](PageCalls& app, const Value& a) { return app.open_path(text_of(a[0])); }},
    {"open_link", 1, 0, [](PageCalls& app, const Value& a) { return Value(app.open_link(text_of(a[0]))); }},
    {"set_auto_backup", 1, 0,
     [](PageCalls& app, const Value& a) { return app.set_auto_backup(py_value::truth(a[0])); }},
    {"cancel_auto", 0, 0, [](PageCalls& app, const Value&) { return app.cancel_auto(), Value(); }},
    {"set_launch_at_login", 1, 0,
     [](PageCalls& app, const Value& a) { return app.set_launch_at_login(py_value::truth(a[0])); }},
    {"quit", 0, 0, [](PageCalls& app, const Value&) { return app.quit(), Value(); }},
    {"check_update", 0, 0, [](PageCalls& app, const Value&) { return app.check_update(true), Value(); }},
    {"install_update", 0, 0, [](PageCalls& app, const Value&) { return Value(app.install_update()); }},
    {"skip_update", 0, 0, [](PageCalls& app, const Value&) { return app.skip_update(), Value(); }},
};

// Words the refusal for a wrong argument count. want_thumbs with none gives "want_thumbs takes
// from 1 to 3 arguments but 0 were given."; open_path with two gives "open_path takes 1 argument
// but 2 were given."
std::string arity_text(const PageMethod& method, std::size_t given) {
    const std::size_t most = method.required + method.optional;
    std::string takes = method.optional == 0 ? std::to_string(most)
                                             : "from " + std::to_string(method.required) + " to " + std::to_string(most);
    return std::string(method.name) + " takes " + takes + (most == 1 && method.optional == 0 ? " argument" : " arguments") +
           " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given.";
}

}  // namespace

// The checks run from the name to the array to the count, so the first failure decides the message
// and no handler runs on arguments that do not fit.
Bridge::Value Bridge::call(const std::string& method, const Value& args) const {
    const auto found = std::find_if(std::begin(METHODS), std::end(METHODS),
                                    [&](const PageMethod& entry) { return entry.name == method; });
    if (found == std::end(METHODS)) throw Error("There is no page method " + method + ".");
    if (!args.is_array()) throw Error("The arguments of " + method + " must be a list.");
    const std::size_t given = args.size();
    if (given < found->required || given > found->required + found->optional)
        throw Error(arity_text(*found, given));
    // A copy is filled up because `args` is constant. For want_thumbs, [[7]] becomes [[7], null,
    // null]; without this the handler would index past the end of the array.
    Value padded = args;
    while (padded.size() < found->required + found->optional) padded.push_back(nullptr);
    return found->run(_app, padded);
}

}  // namespace ky::webdesk
