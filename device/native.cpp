#include "device/native.h"

#include <charconv>
#include <stdexcept>

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "device/xml_plist.h"

namespace ky::device_link {
namespace {

// Runs `fn` when the scope ends, however it ends.
template <typename F>
class Finally {
public:
    explicit Finally(F fn) : fn_(std::move(fn)) {}
    ~Finally() { fn_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F fn_;
};

const device_faults::CodeTable LISTING_KINDS = {{-3, device_faults::SERVICE_STOPPED}};

// libplist's "invalid argument" status, which a status-returning libplist gives for a list it
// cannot convert; a libplist without a status shows the same failure as an absent text.
constexpr int PLIST_CONVERSION_FAILED = -1;

std::string utf8_or_fail(const char* text, const char* what) {
    const std::string value(text);
    if (!is_valid_utf8(value)) throw std::runtime_error(std::string(what) + " is not valid UTF-8");
    return value;
}

// Paths and serials cross to the library as C strings; a NUL inside would silently cut them.
const char* c_text(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) throw std::invalid_argument(std::string("Invalid ") + what);
    return text.c_str();
}

const char* optional_c_text(const std::optional<std::string>& text, const char* what) {
    return text && !text->empty() ? c_text(*text, what) : nullptr;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

_Native::_Native() : libraries_(std::make_unique<NativeLibraries>()), f_(libraries_->functions()) {}

_Native::_Native(const NativeFunctions& functions) : f_(functions) {}

_Native::~_Native() { close(); }

PlistValue _Native::devices() {
    _Info** list = nullptr;
    int count = 0;
    const int status = f_.idevice_get_device_list_extended(&list, &count);
    // The listing cannot reach usbmuxd: on Linux that is "no phone" while usbmuxd is installed
    // but has no socket (udev starts it when a phone arrives).
    if (status == -3 && f_.usbmux_socket_absent && f_.usbmux_socket_absent()) return PlistValue(PlistValue::Array{});
    _check(status, "Device discovery", LISTING_KINDS);
    Finally release([&] {
        if (list) f_.idevice_device_list_extended_free(list);
    });
    if (count < 0 || count > MAX_DEVICES) throw NativeDeviceError("Invalid device count");
    PlistValue::Array entries;
    for (int i = 0; i < count; ++i) {
        if (!list || !list[i] || !list[i]->udid) throw std::runtime_error("The device list has an empty entry");
        PlistValue entry;
        entry.set("serial", utf8_or_fail(list[i]->udid, "A device identifier"));
        entry.set("connection_type", list[i]->conn_type == 1 ? "USB" : "Network");
        entries.push_back(std::move(entry));
    }
    return PlistValue(std::move(entries));
}

PlistValue _Native::connect(const std::string& serial, const std::string& transport) {
    if (transport != "USB" && transport != "Network") throw std::invalid_argument("Invalid transport");
    const int options = transport == "USB" ? 2 : 4;  // look up through usbmux only / the network only
    // libimobiledevice answers "no device" also when it could not ask usbmuxd for the phone at
    // all (usbmuxd accepted and never answered, or refused). Asked first, such a lookup fails as
    // the unanswered request it is, so a phone still plugged in is not called missing; usbmuxd
    // gone with its last phone (no socket) still means no phone, as for a listing.
    if (f_.usbmuxd_get_device) {
        _UsbmuxDevice found{};
        const int looked_up = f_.usbmuxd_get_device(c_text(serial, "serial"), &found, options);
        if (looked_up < 0 && !(f_.usbmux_socket_absent && f_.usbmux_socket_absent()))
            _check(looked_up, "Opening device", {{looked_up, device_faults::TIMEOUT}});
    }
    _check(f_.idevice_new_with_options(&device_, c_text(serial, "serial"), options), "Opening device",
           device_faults::IDEVICE_KINDS);
    _check(f_.lockdownd_client_new_with_handshake(device_, &lockdown_, "Kestrelyn"), "Pairing");
    return value(std::nullopt, std::nullopt);
}

PlistValue _Native::value(const std::optional<std::string>& domain, const std::optional<std::string>& key) {
    void* plist = nullptr;
    char* xml = nullptr;
    std::uint32_t length = 0;
    Finally release([&] {
        if (xml) f_.plist_mem_free(xml);
        if (plist) f_.plist_free(plist);
    });
    _check(f_.lockdownd_get_value(lockdown_, optional_c_text(domain, "domain"), optional_c_text(key, "key"), &plist),
           "Reading device details");
    int status = 0;
    if (f_.plist_to_xml) {
        status = plist ? f_.plist_to_xml(plist, &xml, &length) : PLIST_CONVERSION_FAILED;
    } else if (plist) {
        f_.plist_to_xml_without_status(plist, &xml, &length);
    }
    if (status == 0 && !xml) status = PLIST_CONVERSION_FAILED;
    _check(status, "Decoding device details");
    if (length > MAX_VALUE_XML) throw NativeDeviceError("Device details exceed size limit");
    return parse_xml_plist(std::string_view(xml, length));
}

void _Native::start_afc() {
    void* service = nullptr;
    Finally release([&] {
        if (service) f_.lockdownd_service_descriptor_free(service);
    });
    _check(f_.lockdownd_start_service(lockdown_, "com.apple.afc", &service), "Starting photo access");
    _check(f_.afc_client_new(device_, service, &afc_), "Opening photo access", device_faults::AFC_KINDS);
}

std::vector<std::string> _Native::_strings(ListFunction operation, const std::string& path) {
    char** list = nullptr;
    _check(operation(afc_, c_text(path, "path"), &list), "Reading files", device_faults::AFC_KINDS);
    Finally release([&] {
        if (list) f_.afc_dictionary_free(list);
    });
    if (!list) throw std::runtime_error("The phone sent no file list");
    std::vector<std::string> entries;
    for (char** entry = list; *entry; ++entry) {
        entries.push_back(utf8_or_fail(*entry, "A file name"));
        if (entries.size() >= MAX_DIRECTORY_ITEMS) throw NativeDeviceError("Directory exceeds item limit");
    }
    return entries;
}

std::vector<std::string> _Native::listdir(const std::string& path) { return _strings(f_.afc_read_directory, path); }

afc_file_info _Native::stat(const std::string& path) {
    const std::vector<std::string> strings = _strings(f_.afc_get_file_info, path);
    if (strings.size() % 2 != 0) throw NativeDeviceError("Invalid file metadata");
    afc_file_info info;
    for (std::size_t i = 0; i < strings.size(); i += 2) {
        const std::string& key = strings[i];
        const std::string& text = strings[i + 1];
        if (afc_file_info::is_numeric_key(key)) {
            std::int64_t number = 0;
            const char* first = text.data();
            const char* last = text.data() + text.size();
            if (first != last && *first == '+') ++first;
            const auto [end, error] = std::from_chars(first, last, number);
            if ((error != std::errc() && error != std::errc::result_out_of_range) || end != last ||
                first == last) {
                throw std::runtime_error("The phone sent " + key + " that is not a whole number");
            }
            if (error == std::errc::result_out_of_range) {
                // A whole number wider than 64 bits (a file dated after 2262-04-11 has an st_mtime
                // of 2^63 ns or more) is no error: the key keeps the phone's text, so such a file
                // has no date, and a size that is no number fails the walk's size check.
                info.text[key] = text;
                info.numbers.erase(key);
                continue;
            }
            info.numbers[key] = number;
            info.text.erase(key);
        } else {
            info.text[key] = text;
            info.numbers.erase(key);
        }
    }
    return info;
}

std::uint64_t _Native::fopen(const std::string& path, const std::string& mode) {
    if (mode != "r" && mode != "rb") throw std::invalid_argument("Kestrelyn only reads the phone");
    std::uint64_t handle = 0;
    _check(f_.afc_file_open(afc_, c_text(path, "path"), 1, &handle), "Opening photo", device_faults::AFC_KINDS);
    return handle;
}

Bytes _Native::fread(std::uint64_t handle, std::int64_t count) {
    if (count <= 0 || count > MAX_READ) throw std::invalid_argument("Invalid read size");
    Bytes buffer(static_cast<std::size_t>(count), 0);
    std::uint32_t bytes_read = 0;
    _check(f_.afc_file_read(afc_, handle, reinterpret_cast<char*>(buffer.data()), static_cast<std::uint32_t>(count),
                            &bytes_read),
           "Reading photo", device_faults::AFC_KINDS);
    if (bytes_read > count) throw NativeDeviceError("Invalid read length");
    if (bytes_read > 0 && f_.afc_file_tell) {
        // A connection that dropped inside the data still reports success: only the next request
        // on it shows the drop. The bytes are not handed out unless the connection is still good.
        // The check is the read's second answer of the phone (AfcConnection::ANSWERS_PER_READ).
        std::uint64_t position = 0;
        _check(f_.afc_file_tell(afc_, handle, &position), "Reading photo", device_faults::AFC_KINDS);
    }
    buffer.resize(bytes_read);
    return buffer;
}

void _Native::fclose(std::uint64_t handle) {
    _check(f_.afc_file_close(afc_, handle), "Closing photo", device_faults::AFC_KINDS);
}

void _Native::close() {
    if (closed_) return;
    closed_ = true;
    if (afc_) f_.afc_client_free(afc_);
    if (lockdown_) f_.lockdownd_client_free(lockdown_);
    if (device_) f_.idevice_free(device_);
}

}  // namespace ky::device_link
