#include "webdesk/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/write_all.h"
#include "webdesk/py_value.h"

namespace fs = std::filesystem;

namespace ky::webdesk {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Whether a loaded value may stand for `fallback`: the same JSON type, where a whole number is
// neither a real number nor true/false.
bool same_type(const Value& value, const Value& fallback) {
    if (fallback.is_number_integer()) return value.is_number_integer();
    return value.type() == fallback.type();
}

// The file's decoded top-level object, or null when there is none to take values from.
Value read_object(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return nullptr;
    // The parser would skip a byte-order mark; such a file was not written by us and counts as
    // undecodable.
    if (text.starts_with(BYTE_ORDER_MARK)) return nullptr;
    Value decoded = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    return decoded.is_object() ? decoded : nullptr;
}

// A text as valid UTF-8, every byte that is not part of a character replaced by U+FFFD: a phone
// name may hold any bytes, and a stored text must always be writable to the file.
std::string valid_text(const std::string& text) {
    return Value::parse(Value(text).dump(-1, ' ', false, Value::error_handler_t::replace)).get<std::string>();
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw OsError::from_errno("Could not open " + folder.string());
    if (::fsync(fd.get()) != 0) throw OsError::from_errno("Could not sync " + folder.string());
}

}  // namespace

Settings::Settings(fs::path path) : path(std::move(path)), _values(DEFAULTS()) {
    const Value stored = read_object(this->path);
    if (stored.is_null()) return;
    for (const auto& [key, value] : stored.items()) {
        const auto slot = _values.find(key);
        if (slot != _values.end() && same_type(value, *slot)) *slot = value;
    }
}

Value Settings::operator[](const std::string& key) const {
    std::lock_guard lock(_lock);
    return _values.at(key);
}

Value Settings::values() const {
    std::lock_guard lock(_lock);
    return _values;
}

Value Settings::_normalise(const std::string& key, const Value& value) const {
    const auto fallback = DEFAULTS().find(key);
    if (fallback == DEFAULTS().end()) throw Error("Unknown setting " + key);
    if (key == "workers") return std::clamp<std::int64_t>(py_value::whole_number(value), 1, 8);
    if (key == "theme") return value == "dark" || value == "light" ? value : Value("dark");
    if (fallback->is_boolean()) return py_value::truth(value);
    if (fallback->is_object()) {
        const Value entries = py_value::dict(value);
        Value texts = Value::object();
        for (auto entry = entries.begin(); entry != entries.end(); ++entry)
            texts[valid_text(entry.key())] = valid_text(py_value::str(entry.value()));
        return texts;
    }
    return valid_text(py_value::str(value));
}

Value Settings::set(const std::string& key, const Value& value) {
    std::lock_guard lock(_lock);
    Value stored = _normalise(key, value);
    _values[key] = stored;
    try {
        _save(_values);
    } catch (const fs::filesystem_error&) {
        log_exception(*log(), spdlog::level::err, "Could not save settings", std::current_exception());
    } catch (const OsError&) {
        log_exception(*log(), spdlog::level::err, "Could not save settings", std::current_exception());
    }
    return stored;
}

void Settings::_save(const Value& values) const {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    const fs::path temporary = fs::path(path).replace_extension(".tmp");
    // Indented by two, one key per line, every character outside ASCII escaped, no final newline.
    const std::string text = values.dump(2, ' ', true);
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) throw OsError::from_errno("Could not open " + temporary.string());
        write_all(fd.get(), text, temporary);
        // Synced before the rename, so a crash cannot leave an empty settings file behind.
        if (::fsync(fd.get()) != 0) throw OsError::from_errno("Could not sync " + temporary.string());
        if (::close(fd.release()) != 0) throw OsError::from_errno("Could not close " + temporary.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw OsError::from_errno("Could not replace " + path.string());
    sync_folder(folder.empty() ? fs::path(".") : folder);
}

}  // namespace ky::webdesk
