#pragma once
// The one error type the device layer raises for a device failure. It is an operating-system
// error (ky::OsError), so any handler of those takes it too, and it carries its failure kind,
// the native status code and the operation label. Its payload map is how it crosses the worker
// pipe; the parent rebuilds it from that map, so the kind survives the trip.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/error.h"
#include "device/device_faults.h"
#include "device/plist_value.h"

namespace ky::device_link {

class NativeDeviceError : public ky::OsError, public device_faults::CarriesKind {
public:
    // An empty or absent kind is stored as "other".
    explicit NativeDeviceError(const std::string& message, std::optional<std::int64_t> code = std::nullopt,
                               std::optional<std::string> kind = std::nullopt,
                               std::optional<std::string> operation = std::nullopt,
                               std::exception_ptr cause = nullptr);

    std::string_view kind() const noexcept override { return kind_; }
    const std::optional<std::int64_t>& code() const noexcept { return code_; }
    const std::optional<std::string>& operation() const noexcept { return operation_; }

    // {"message", "code", "kind", "operation"} in this order; absent values are null.
    PlistValue payload() const;

    // Rebuilds an error from an error record: "Device request failed" when its message is missing
    // or empty; missing entries give nothing (a missing kind gives "other").
    static NativeDeviceError from_payload(const PlistValue& record);

private:
    std::optional<std::int64_t> code_;
    std::string kind_;
    std::optional<std::string> operation_;
};

// AFC's status for a path the phone does not have ("object not found").
inline constexpr std::int64_t AFC_OBJECT_NOT_FOUND = 8;

// True when `error` is a device failure saying that the path does not exist on the phone, as
// opposed to one it could not read.
bool is_missing_path(const std::exception_ptr& error) noexcept;

// The one check every native status passes: nothing for 0; otherwise throws a NativeDeviceError
// with the kind of `code` in `table` ("other" when absent), worded as the kind's short text (or,
// for "other", "<operation> failed. Unlock your iPhone, tap Trust, and check the cable.") and then
// " (<operation>, code <code>)".
void _check(std::int64_t code, const std::string& operation,
            const device_faults::CodeTable& table = device_faults::LOCKDOWN_KINDS);

}  // namespace ky::device_link
