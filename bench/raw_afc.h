#pragma once
// The least a client of libimobiledevice can do, for the benchmark's baselines: one process, one
// lockdown connection, one AFC client, no worker processes, no checks beyond the library's status.

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ky::bench {

struct RemoteFile {
    std::string path;
    std::int64_t size = 0;
};

class RawAfc {
public:
    // Connects to the phone with that serial through usbmux; throws ky::Error naming the call.
    explicit RawAfc(const std::string& udid);

    // The entries of a folder without "." and "..".
    std::vector<std::string> read_directory(const std::string& path);
    // The file information as the phone gives it (st_size, st_ifmt, st_mtime, ...).
    std::map<std::string, std::string> file_info(const std::string& path);
    // Reads the file with sequential reads of at most buffer.size() bytes, never asking for more
    // than the `size` still expected, into `local` (created, no sync). Returns the byte count.
    std::int64_t copy_file(const std::string& remote, std::int64_t size, const std::string& local,
                           std::vector<char>& buffer);

private:
    struct DeviceFree { void operator()(idevice_t d) const { idevice_free(d); } };
    struct LockdownFree { void operator()(lockdownd_client_t c) const { lockdownd_client_free(c); } };
    struct ServiceFree { void operator()(lockdownd_service_descriptor_t s) const { lockdownd_service_descriptor_free(s); } };
    struct AfcFree { void operator()(afc_client_t c) const { afc_client_free(c); } };

    std::unique_ptr<std::remove_pointer_t<idevice_t>, DeviceFree> device_;
    std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, LockdownFree> lockdown_;
    std::unique_ptr<std::remove_pointer_t<lockdownd_service_descriptor_t>, ServiceFree> service_;
    std::unique_ptr<std::remove_pointer_t<afc_client_t>, AfcFree> afc_;
};

// Every entry below `folder` (depth first): read directory plus file info for each entry, as a
// walk of the phone's media costs at the least. Regular files are returned with their sizes.
std::vector<RemoteFile> raw_walk(RawAfc& afc, const std::string& folder);

}  // namespace ky::bench
