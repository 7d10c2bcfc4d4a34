#pragma once
// The object a device worker process owns: the loaded device libraries (or a table of functions
// a test injects) and the three native handles of one phone connection. Every native status
// passes `_check`; whatever the phone returns is validated before it is used. Lives only in the
// worker process and only on its one thread.
//
// Failures: NativeDeviceError for device failures and the Part's quoted limits; a plain
// std::exception (std::invalid_argument for refused arguments) for everything else, which the
// worker answers with its text (kind "other" at the caller).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/afc_file_info.h"
#include "device/native_functions.h"
#include "device/plist_value.h"

namespace ky::device_link {

class _Native {
public:
    static constexpr int MAX_DEVICES = 1024;
    static constexpr std::uint32_t MAX_VALUE_XML = 16777216;
    static constexpr std::size_t MAX_DIRECTORY_ITEMS = 1000000;
    static constexpr std::int64_t MAX_READ = 4194304;

    // Loads libplist and libimobiledevice and binds the table (throws ky::Error when it cannot).
    _Native();
    // Uses the given functions instead of loading anything.
    explicit _Native(const NativeFunctions& functions);
    ~_Native();
    _Native(const _Native&) = delete;
    _Native& operator=(const _Native&) = delete;

    // Listed phones: maps {"serial", "connection_type"} in the library's order.
    PlistValue devices();
    // Opens the device handle and a paired lockdown client; returns every lockdown value.
    PlistValue connect(const std::string& serial, const std::string& transport);
    // One lockdown value; nothing or an empty text means the global domain / the whole domain.
    PlistValue value(const std::optional<std::string>& domain, const std::optional<std::string>& key);
    void start_afc();

    std::vector<std::string> listdir(const std::string& path);
    afc_file_info stat(const std::string& path);
    std::uint64_t fopen(const std::string& path, const std::string& mode = "r");
    Bytes fread(std::uint64_t handle, std::int64_t count);
    void fclose(std::uint64_t handle);
    // Frees the AFC client, the lockdown client and the device, each when set. Runs once.
    void close();

private:
    using ListFunction = int (*)(void*, const char*, char***);
    std::vector<std::string> _strings(ListFunction operation, const std::string& path);

    std::unique_ptr<NativeLibraries> libraries_;
    NativeFunctions f_;
    void* device_ = nullptr;
    void* lockdown_ = nullptr;
    void* afc_ = nullptr;
    bool closed_ = false;
};

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace ky::device_link
