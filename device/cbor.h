#pragma once
// CBOR encoding of PlistValue, the byte form of the messages between a device connection's
// session and its worker process. Maps keep their order; dates travel as tag 1 with seconds.

#include <cstdint>
#include <span>
#include <stdexcept>

#include "device/plist_value.h"

namespace ky::device_link {

// Input that is not a whole CBOR value of the kinds we send.
class CborError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bytes to_cbor(const PlistValue& value);

// Decodes exactly one value filling the whole input; throws CborError otherwise. Nesting deeper
// than 64 levels is refused.
PlistValue from_cbor(std::span<const std::uint8_t> input);

}  // namespace ky::device_link
