/*
 * Turns a PlistValue tree into CBOR bytes and back. For writing, encode and Encoder call each
 * other once per level and append to one shared buffer. For reading, Decoder moves through the
 * input once, and its value() calls itself for whatever sits inside an array, map or date. Both
 * directions count levels from 0 at the outermost value and apply the same limit, so a change to
 * the depth counting on one side has to be made on the other too.
 */
#include "device/cbor.h"

#include <bit>
#include <cstring>
#include <limits>

namespace ky::device_link {
namespace {

// CBOR's major types, held in the top three bits of an item's first byte. The lower five bits hold
// a small argument or say how wide the argument after it is.
enum Major : std::uint8_t { UNSIGNED = 0, NEGATIVE = 1, BYTES = 2, TEXT = 3, ARRAY = 4, MAP = 5, TAG = 6, SIMPLE = 7 };

constexpr std::uint64_t DATE_TAG = 1;

// Writes the first byte and the argument in the shortest form that holds it, high byte first. A
// text of 300 bytes has type 0x60 and argument 0x012c, so it starts 0x79 0x01 0x2c. An argument up
// to 23 fits in the first byte itself.
void put_head(Bytes& out, Major major, std::uint64_t argument) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    auto put_big_endian = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(type | argument));
    } else if (argument <= 0xff) {
        out.push_back(type | 24);
        put_big_endian(argument, 1);
    } else if (argument <= 0xffff) {
        out.push_back(type | 25);
        put_big_endian(argument, 2);
    } else if (argument <= 0xffffffff) {
        out.push_back(type | 26);
        put_big_endian(argument, 4);
    } else {
        out.push_back(type | 27);
        put_big_endian(argument, 8);
    }
}

// Takes nine bytes for every value, 0xfb first, and keeps the exact bits. A whole number such as
// 1.0 is not shortened to an integer, so it is read back as a real number.
void put_double(Bytes& out, double value) {
    out.push_back((SIMPLE << 5) | 27);
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void encode(Bytes& out, const PlistValue& value, int depth);

// Writes one value, whose own level is depth. Nested items go back through encode one level down,
// where the limit is checked.
struct Encoder {
    Bytes& out;
    int depth;
    void operator()(std::monostate) const { out.push_back((SIMPLE << 5) | 22); }
    void operator()(bool v) const { out.push_back(static_cast<std::uint8_t>((SIMPLE << 5) | (v ? 21 : 20))); }
    void operator()(std::int64_t v) const {
        // CBOR stores a negative number v as -1 - v. Adding 1 before negating avoids overflow at
        // the lowest value: -1 gives 0, -500 gives 499 and INT64_MIN gives INT64_MAX.
        if (v >= 0) put_head(out, UNSIGNED, static_cast<std::uint64_t>(v));
        else put_head(out, NEGATIVE, static_cast<std::uint64_t>(-(v + 1)));
    }
    // Gives the same bytes as the signed overload for equal numbers, so a message does not tell a
    // signed 5 from an unsigned 5.
    void operator()(std::uint64_t v) const { put_head(out, UNSIGNED, v); }
    void operator()(double v) const { put_double(out, v); }
    void operator()(const std::string& v) const {
        put_head(out, TEXT, v.size());
        out.insert(out.end(), v.begin(), v.end());
    }
    void operator()(const Bytes& v) const {
        put_head(out, BYTES, v.size());
        out.insert(out.end(), v.begin(), v.end());
    }
    void operator()(const PlistDate& v) const {
        // The receiver reads the tagged seconds one level down.
        if (depth + 1 > MAX_MESSAGE_NESTING) throw CborError("message nested too deeply");
        put_head(out, TAG, DATE_TAG);
        put_double(out, v.seconds_since_1970);
    }
    void operator()(const PlistValue::Array& v) const {
        put_head(out, ARRAY, v.size());
        for (const auto& item : v) encode(out, item, depth + 1);
    }
    void operator()(const PlistValue::Dict& v) const {
        put_head(out, MAP, v.size());
        for (const auto& [key, item] : v) {
            (*this)(key);
            // The key was written without a depth check of its own; this item sits on the same
            // level, so its check covers both.
            encode(out, item, depth + 1);
        }
    }
};

void encode(Bytes& out, const PlistValue& value, int depth) {
    if (depth > MAX_MESSAGE_NESTING) throw CborError("message nested too deeply");
    std::visit(Encoder{out, depth}, value.storage());
}

// Reads from a view of the caller's bytes, which must outlive the decoder. Text and byte strings
// are copied out, so the finished value no longer needs the input.
class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

    PlistValue value(int depth) {
        if (depth > MAX_MESSAGE_NESTING) throw CborError("message nested too deeply");
        const std::uint8_t initial = byte();
        const auto major = static_cast<Major>(initial >> 5);
        const std::uint8_t info = initial & 0x1f;
        // This must come before argument(): for this type 26 and 27 announce a float or double,
        // not an integer argument.
        if (major == SIMPLE) return simple(info);
        const std::uint64_t argument = this->argument(info);
        switch (major) {
            case UNSIGNED:
                return PlistValue(static_cast<unsigned long long>(argument));
            case NEGATIVE:
                // The largest argument let through, INT64_MAX, becomes INT64_MIN below; one more
                // would not fit a signed 64-bit number.
                if (argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    throw CborError("negative number out of range");
                }
                return PlistValue(static_cast<long long>(-static_cast<std::int64_t>(argument) - 1));
            case BYTES: {
                const auto span = take(argument);
                return PlistValue(Bytes(span.begin(), span.end()));
            }
            case TEXT: {
                const auto span = take(argument);
                return PlistValue(std::string(span.begin(), span.end()));
            }
            case ARRAY: {
                PlistValue::Array items;
                // Every item takes at least one byte, which bounds what a forged count can reserve.
                if (argument > remaining()) throw CborError("array longer than the message");
                items.reserve(argument);
                for (std::uint64_t i = 0; i < argument; ++i) items.push_back(value(depth + 1));
                return PlistValue(std::move(items));
            }
            case MAP: {
                PlistValue::Dict entries;
                // An entry needs at least one byte for its key and one for its value, so 7
                // remaining bytes allow at most 3 entries. Checking first keeps reserve within the
                // message's size.
                if (argument > remaining() / 2) throw CborError("map longer than the message");
                entries.reserve(argument);
                for (std::uint64_t i = 0; i < argument; ++i) {
                    // The key is decoded in a statement of its own because C++ does not fix the
                    // order in which call arguments are evaluated, and the key's bytes come first.
                    PlistValue key = value(depth + 1);
                    if (!key.as_string()) throw CborError("map key is not text");
                    entries.emplace_back(*key.as_string(), value(depth + 1));
                }
                return PlistValue(std::move(entries));
            }
            case TAG: {
                if (argument != DATE_TAG) throw CborError("unknown tag");
                const PlistValue seconds = value(depth + 1);
                const auto number = seconds.as_real();
                if (!number) throw CborError("date is not a number");
                return PlistValue(PlistDate{*number});
            }
            default:
                throw CborError("unexpected item");
        }
    }

    bool at_end() const { return position_ == input_.size(); }

private:
    std::size_t remaining() const { return input_.size() - position_; }

    std::uint8_t byte() {
        if (remaining() < 1) throw CborError("message ends early");
        return input_[position_++];
    }

    std::span<const std::uint8_t> take(std::uint64_t count) {
        // Compared at full 64-bit width before the cast. It also keeps position_ from passing the
        // end, which remaining() relies on for its subtraction.
        if (count > remaining()) throw CborError("message ends early");
        const auto span = input_.subspan(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return span;
    }

    std::uint64_t big_endian(int bytes) {
        const auto span = take(static_cast<std::uint64_t>(bytes));
        std::uint64_t value = 0;
        for (std::uint8_t b : span) value = (value << 8) | b;
        return value;
    }

    // Gives the number that follows from the five low bits: below 24 they are the number, and 24
    // to 27 announce 1, 2, 4 or 8 more bytes. The rest are refused, so every length is known
    // before its content is read.
    std::uint64_t argument(std::uint8_t info) {
        if (info < 24) return info;
        switch (info) {
            case 24: return big_endian(1);
            case 25: return big_endian(2);
            case 26: return big_endian(4);
            case 27: return big_endian(8);
            default: throw CborError("indefinite or reserved length");
        }
    }

    PlistValue simple(std::uint8_t info) {
        switch (info) {
            case 20: return PlistValue(false);
            case 21: return PlistValue(true);
            case 22: return PlistValue();
            // Accepted and widened to double, although put_double writes only the 64-bit form.
            case 26: {
                const auto bits = static_cast<std::uint32_t>(big_endian(4));
                return PlistValue(static_cast<double>(std::bit_cast<float>(bits)));
            }
            case 27: return PlistValue(std::bit_cast<double>(big_endian(8)));
            default: throw CborError("unsupported simple value");
        }
    }

    std::span<const std::uint8_t> input_;
    std::size_t position_ = 0;
};

}  // namespace

Bytes to_cbor(const PlistValue& value) {
    Bytes out;
    encode(out, value, 0);
    return out;
}

PlistValue from_cbor(std::span<const std::uint8_t> input) {
    Decoder decoder(input);
    PlistValue value = decoder.value(0);
    if (!decoder.at_end()) throw CborError("trailing bytes after the message");
    return value;
}

}  // namespace ky::device_link
