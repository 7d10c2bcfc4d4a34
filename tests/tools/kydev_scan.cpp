// `kydev scan`: one real scan through dcim_scan, printing its activity lines as the program shows
// them (local time, two spaces, the text), then what it found.
#include "tests/tools/kydev_scan.h"

#include <time.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "device/device_faults.h"
#include "media/dcim_scan.h"

namespace kydev {
namespace {

namespace scan = ky::dcim_scan;

// The stamp keeps its dashes when the local time cannot be found. Each line is flushed, so
// progress shows at once even when the output goes to a pipe.
void print_line(const std::string& text) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    char stamp[16] = "--:--:--";
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::printf("%s  %s\n", stamp, text.c_str());
    std::fflush(stdout);
}

// "<path>  <size> bytes  <date> (<where the date came from>)", or "no date".
void print_item(const ky::photo_catalog::MediaItem& item) {
    std::string date = "no date";
    if (const auto& day = item.file_date()) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day->year()),
                      static_cast<unsigned>(day->month()), static_cast<unsigned>(day->day()));
        date = std::string(text) + " (" + item.date_source() + ")";
    }
    std::printf("%s  %lld bytes  %s\n", item.path().c_str(), static_cast<long long>(item.size()),
                date.c_str());
}

}  // namespace

int run_scan(const std::string& serial, const std::string& connection_type) {
    scan::ScanOptions options;
    options.log_callback = print_line;
    options.include_metadata = true;
    try {
        if (!serial.empty()) {
            options.device = scan::DeviceTarget{serial, connection_type};
        } else if (connection_type != "USB") {
            // Without a serial the scan takes a USB phone first; ask for the first phone of this type.
            auto device = ky::phone_bridge::select_device({.connection_type = connection_type});
            if (!device) {
                std::fprintf(stderr, "kydev: no phone is listed over %s\n", connection_type.c_str());
                return 1;
            }
            // Passes on the serial just found, so the scan is tied to that phone instead of
            // choosing again.
            options.device = scan::DeviceTarget{device->serial, device->connection_type};
        }
        const scan::scan_result result = scan::scan_media_afc(options);
        const scan::DeviceInfo& info = result.device_info;
        std::printf("device: %s, iOS %s, %s, UDID %s", info.Name.c_str(), info.iOS.c_str(),
                    info.ConnectionType.c_str(), info.UDID.c_str());
        // Either storage figure may be absent and is then left out, so the device line is still
        // open at this point; the newline that starts the next output closes it.
        if (info.StorageTotalBytes) std::printf(", storage %lld bytes", static_cast<long long>(*info.StorageTotalBytes));
        if (info.StorageFreeBytes) std::printf(" (%lld free)", static_cast<long long>(*info.StorageFreeBytes));
        std::printf("\nitems: %lld (%lld photos, %lld videos)\n", static_cast<long long>(result.scan_counts.total),
                    static_cast<long long>(result.scan_counts.photos),
                    static_cast<long long>(result.scan_counts.videos));
        // The items are a variant. std::get throws if it holds another alternative than the
        // MediaItem list, and the general handler below reports that.
        for (const auto& item : std::get<std::vector<ky::photo_catalog::MediaItem>>(result.items))
            print_item(item);
        return 0;
    } catch (const scan::ScanCancelled& cancelled) {
        // Handlers are tried in order, so this one stands before the general one; a cancelled scan
        // prints its text without a fault class.
        std::fprintf(stderr, "kydev: %s\n", cancelled.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kydev: %s [%s]\n", error.what(), ky::device_faults::classify(error).c_str());
        return 1;
    }
}

}  // namespace kydev
