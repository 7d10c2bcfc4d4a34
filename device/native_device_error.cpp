/*
 * Turns native status codes into device errors, and device errors into plain records and back, a
 * form the message pipe can carry. The text, code, kind and operation survive that round trip; the
 * cause is not part of the record.
 */
#include "device/native_device_error.h"

namespace ky::device_link {

// A missing or empty kind becomes "other", so the stored kind is never empty; other text is kept
// unchecked.
NativeDeviceError::NativeDeviceError(const std::string& message, std::optional<std::int64_t> code,
                                     std::optional<std::string> kind, std::optional<std::string> operation,
                                     std::exception_ptr cause)
    : ky::OsError(0, message, std::move(cause)),
      code_(code),
      kind_(kind && !kind->empty() ? std::move(*kind) : std::string(device_faults::OTHER)),
      operation_(std::move(operation)) {}

PlistValue NativeDeviceError::payload() const {
    PlistValue::Dict record;
    record.emplace_back("message", PlistValue(std::string(what())));
    // An absent code or operation is written as an empty value, so the record has the same four
    // keys every time.
    record.emplace_back("code", code_ ? PlistValue(static_cast<long long>(*code_)) : PlistValue());
    record.emplace_back("kind", PlistValue(kind_));
    record.emplace_back("operation", operation_ ? PlistValue(*operation_) : PlistValue());
    return PlistValue(std::move(record));
}

// A text field that is missing or not a string counts as absent, and an empty message gets a
// general text, so an incomplete record still yields a usable error.
NativeDeviceError NativeDeviceError::from_payload(const PlistValue& record) {
    std::string message;
    if (const PlistValue* value = record.get("message"); value && value->as_string()) message = *value->as_string();
    if (message.empty()) message = "Device request failed";
    std::optional<std::int64_t> code;
    if (const PlistValue* value = record.get("code")) code = value->as_int();
    std::optional<std::string> kind;
    if (const PlistValue* value = record.get("kind"); value && value->as_string()) kind = *value->as_string();
    std::optional<std::string> operation;
    if (const PlistValue* value = record.get("operation"); value && value->as_string()) {
        operation = *value->as_string();
    }
    return NativeDeviceError(message, code, std::move(kind), std::move(operation));
}

// Rethrowing gives access to the type behind the pointer, and the catch-all keeps the noexcept
// promise. Only the error itself is examined, not its cause.
bool is_missing_path(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const NativeDeviceError& failure) {
        return failure.code() == AFC_OBJECT_NOT_FOUND;
    } catch (...) {
    }
    return false;
}

// The caller supplies the table that fits the library it called. Code -3 with the listing table
// gives "service_stopped" and that kind's short text, ending in "(Device discovery, code -3)"; a
// code not in the table gives "other" and the general advice.
void _check(std::int64_t code, const std::string& operation, const device_faults::CodeTable& table) {
    if (code == 0) return;
    const auto hit = table.find(code);
    const std::string kind(hit != table.end() ? hit->second : device_faults::OTHER);
    std::string text = kind != device_faults::OTHER
                           ? device_faults::message(kind)
                           : operation + " failed. Unlock your iPhone, tap Trust, and check the cable.";
    text += " (" + operation + ", code " + std::to_string(code) + ")";
    throw NativeDeviceError(text, code, kind, operation);
}

}  // namespace ky::device_link
