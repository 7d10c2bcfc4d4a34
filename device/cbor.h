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

// How deep a message may nest: a value within MAX_PLIST_NESTING inside the request or reply that
// carries it (a reply is [ok, value]; a request [method, [arguments]]).
inline constexpr int MAX_MESSAGE_NESTING = MAX_PLIST_NESTING + 2;

// Throws CborError for a value nested deeper than MAX_MESSAGE_NESTING, which the other side would
// refuse: such a message fails where it is sent.
Bytes to_cbor(const PlistValue& value);

// Decodes exactly one value filling the whole input; throws CborError otherwise. Nesting deeper
// than MAX_MESSAGE_NESTING is refused.
PlistValue from_cbor(std::span<const std::uint8_t> input);

}  // namespace ky::device_link
