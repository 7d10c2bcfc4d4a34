/*
 * Wraps the synchronous libimobiledevice calls in a class that turns each non-zero status into an
 * exception. The constructor builds the chain device, lockdown, service, AFC client, and the other
 * methods use only the last link. raw_walk recurses over read_directory and file_info, and the
 * paths and sizes it returns are what copy_file takes.
 */
#include "bench/raw_afc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/error.h"

namespace ky::bench {
namespace {

// The library's idevice, lockdownd and AFC error enums all use 0 for success and convert to int,
// so one helper serves them all.
void check(int status, const char* call) {
    if (status != 0) throw Error(std::string(call) + " failed with status " + std::to_string(status));
}

// A NULL-terminated key/value list as libimobiledevice returns it, freed on every path.
struct Dictionary {
    char** items = nullptr;
    ~Dictionary() {
        if (items) afc_dictionary_free(items);
    }
};

}  // namespace

// Each handle moves into its member as soon as its call succeeds, so a later failure frees the
// earlier ones. Members are destroyed in reverse order: the AFC client goes first and the device
// last.
RawAfc::RawAfc(const std::string& udid) {
    idevice_t device = nullptr;
    check(idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX), "idevice_new_with_options");
    device_.reset(device);
    lockdownd_client_t lockdown = nullptr;
    check(lockdownd_client_new_with_handshake(device, &lockdown, "transfer_bench"), "lockdownd_client_new_with_handshake");
    lockdown_.reset(lockdown);
    lockdownd_service_descriptor_t service = nullptr;
    check(lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service), "lockdownd_start_service");
    service_.reset(service);
    afc_client_t afc = nullptr;
    check(afc_client_new(device, service, &afc), "afc_client_new");
    afc_.reset(afc);
}

std::vector<std::string> RawAfc::read_directory(const std::string& path) {
    Dictionary list;
    check(afc_read_directory(afc_.get(), path.c_str(), &list.items), "afc_read_directory");
    std::vector<std::string> names;
    for (char** entry = list.items; entry && *entry; ++entry) {
        const std::string name = *entry;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

std::map<std::string, std::string> RawAfc::file_info(const std::string& path) {
    Dictionary info;
    check(afc_get_file_info(afc_.get(), path.c_str(), &info.items), "afc_get_file_info");
    std::map<std::string, std::string> values;
    // Keys and values alternate: "st_size", "4096", "st_ifmt", "S_IFREG", NULL gives two pairs. A
    // key with no value ends the loop.
    for (char** entry = info.items; entry && entry[0] && entry[1]; entry += 2) values[entry[0]] = entry[1];
    return values;
}

std::int64_t RawAfc::copy_file(const std::string& remote, std::int64_t size, const std::string& local,
                              std::vector<char>& buffer) {
    std::filesystem::create_directories(std::filesystem::path(local).parent_path());
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw OsError::from_errno("Cannot create " + local);
    std::uint64_t handle = 0;
    std::int64_t total = 0;
    try {
        check(afc_file_open(afc_.get(), remote.c_str(), AFC_FOPEN_RDONLY, &handle), "afc_file_open");
        while (total < size) {
            // The minimum is taken in 64 bits before narrowing. With a 4 MiB buffer and a 10 MiB
            // file, full reads ask for 4, 4 and 2 MiB.
            const auto ask = static_cast<uint32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - total));
            uint32_t got = 0;
            check(afc_file_read(afc_.get(), handle, buffer.data(), ask, &got), "afc_file_read");
            // The file ended before the expected size; the caller can tell because the returned
            // count is below size.
            if (got == 0) break;
            // write may take fewer bytes than offered, so the rest is offered again from where it
            // stopped.
            for (uint32_t done = 0; done < got;) {
                const ssize_t n = ::write(fd, buffer.data() + done, got - done);
                if (n < 0) throw OsError::from_errno("Cannot write " + local);
                done += static_cast<uint32_t>(n);
            }
            total += got;
        }
        check(afc_file_close(afc_.get(), handle), "afc_file_close");
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Checked because some file systems report a write error only at close.
    if (::close(fd) != 0) throw OsError::from_errno("Cannot close " + local);
    return total;
}

std::vector<RemoteFile> raw_walk(RawAfc& afc, const std::string& folder) {
    std::vector<RemoteFile> files;
    for (const auto& name : afc.read_directory(folder)) {
        const std::string path = folder + "/" + name;
        const auto info = afc.file_info(path);
        const auto kind = info.find("st_ifmt");
        // An entry without a type is left out, as are types other than folder and regular file,
        // such as symbolic links.
        if (kind == info.end()) continue;
        if (kind->second == "S_IFDIR") {
            auto inner = raw_walk(afc, path);
            files.insert(files.end(), inner.begin(), inner.end());
        } else if (kind->second == "S_IFREG") {
            const auto size = info.find("st_size");
            files.push_back({path, size == info.end() ? 0 : std::stoll(size->second)});
        }
    }
    return files;
}

}  // namespace ky::bench
