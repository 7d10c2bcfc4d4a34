/*
 * Reads an XML property list into a PlistValue by recursive descent. Parser moves one position
 * forward through the text: tag reads a piece of markup, element chooses the kind of value by
 * name, and dict and array call element again one level deeper. Simple elements pass their raw
 * text to the decoders above the class. Errors found by the decoders or by Parser go through fail,
 * which throws, so no partial value is returned. Tag names and raw text are views into the input,
 * which must stay alive during the parse.
 */
#include "device/xml_plist.h"

#include <charconv>
#include <cstring>
#include <ctime>

namespace ky::device_link {
namespace {

// The worker refuses a value the pipe could not carry here, where it is read: its request fails,
// and the session goes on.
constexpr int MAX_NESTING = MAX_PLIST_NESTING;

// Being noreturn, it can end element without a return value and close the chain in decode_base64
// that would otherwise leave value unset.
[[noreturn]] void fail(const std::string& what) { throw PlistParseError("Invalid device details: " + what); }

// Appends one code point as one to four bytes; zero, surrogates and values above 0x10FFFF are
// refused. For example, 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C
// give E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail("bad character reference");
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes in a single pass, so output is not decoded again: "&amp;lt;" becomes "&lt;", not "<".
std::string decode_entities(std::string_view raw) {
    std::string out;
    // Enough room for the whole result: an accepted entity has at least four characters and yields
    // at most four bytes.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const auto end = raw.find(';', i);
        if (end == std::string_view::npos) fail("unterminated entity");
        const std::string_view name = raw.substr(i + 1, end - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // "&#x41;" has the name "#x41": two characters are dropped, and "41" in base 16 is 65,
            // the letter A.
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            // The number must use up all the digits, so "12a" fails, as does one that overflows 32
            // bits.
            if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) fail("bad character reference");
            append_utf8(out, code);
        } else {
            fail("unknown entity");
        }
        // Moves to the semicolon; the loop's own step then passes it.
        i = end;
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are ready. "TWE=" has the values
// 19, 22 and 4: after two characters 12 bits give 77 and leave 4, after the third 10 bits give 97
// and leave 2. Those last bits are dropped, so the result is the two bytes of "Ma".
Bytes decode_base64(std::string_view text) {
    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') { padding = true; continue; }
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        else fail("bad data");
        // After "=" only whitespace or more "=" may follow.
        if (padding) fail("bad data");
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Older bits remain above the wanted byte; the narrowing cast cuts them off.
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    return out;
}

// Values without a minus sign are read as unsigned, so the full range up to 18446744073709551615
// fits; negative ones are read as signed. Overflow in either case is an error, not a wrapped
// number.
PlistValue parse_integer(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
    // from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) fail("empty integer");
    if (text.front() == '-') {
        long long value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size()) fail("bad integer");
        return PlistValue(value);
    }
    unsigned long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) fail("bad integer");
    return PlistValue(value);
}

PlistValue parse_real(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
    double value = 0;
    // from_chars ignores the locale, so the decimal separator is a point on every system.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) fail("bad real");
    return PlistValue(value);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
PlistValue parse_date(std::string_view text) {
    int year, month, day, hour, minute, second, used = 0;
    // sscanf needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    // %n stores the number of characters read and is not counted in the result, hence 6 for seven
    // targets. For "2024-01-02T03:04:05.25Z" used becomes 19 and the rest is ".25Z".
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6) {
        fail("bad date");
    }
    double fraction = 0;
    std::string_view rest = text.substr(static_cast<std::size_t>(used));
    if (!rest.empty() && rest.front() == '.') {
        std::size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // The range includes the point, so ".25" reads as 0.25. A point without digits leaves
        // fraction at 0.
        std::from_chars(rest.data(), rest.data() + digits, fraction);
        rest.remove_prefix(digits);
    }
    // The closing Z may be missing; the time is taken as UTC either way.
    if (rest != "Z" && !rest.empty()) fail("bad date");
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC whatever the local time zone, where mktime would shift the
    // result.
    const std::time_t seconds = ::timegm(&parts);
    return PlistValue(PlistDate{static_cast<double>(seconds) + fraction});
}

class Parser {
public:
    explicit Parser(std::string_view xml) : xml_(xml) {}

    // Accepts exactly one value inside the plist element, with only whitespace, comments and
    // declarations around it. An opening tag directly followed by its closing tag is refused by
    // element.
    PlistValue document() {
        skip_misc();
        Tag plist = tag();
        if (plist.name != "plist" || plist.closing) fail("no plist element");
        if (plist.empty) fail("empty plist");
        skip_misc();
        PlistValue value = element(tag(), 0);
        skip_misc();
        Tag end = tag();
        if (end.name != "plist" || !end.closing) fail("plist element not closed");
        skip_misc();
        if (pos_ != xml_.size()) fail("text after the plist");
        return value;
    }

private:
    struct Tag {
        std::string_view name;
        bool closing = false;
        bool empty = false;  // <name/>
    };

    // Whitespace, declarations, processing instructions and comments.
    void skip_misc() {
        while (pos_ < xml_.size()) {
            const char c = xml_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (xml_.substr(pos_, 4) == "<!--") {
                // Must be tested before the shorter "<!", because a comment may contain ">" and
                // ends only at "-->".
                skip_past("-->");
            } else if (xml_.substr(pos_, 2) == "<?" || xml_.substr(pos_, 2) == "<!") {
                // Declarations are passed over unread, so an entity declared there stays unknown
                // to decode_entities.
                skip_past(">");
            } else {
                return;
            }
        }
    }

    void skip_past(std::string_view marker) {
        const auto end = xml_.find(marker, pos_);
        if (end == std::string_view::npos) fail("unterminated markup");
        pos_ = end + marker.size();
    }

    // Consumes one tag and leaves pos_ just after its ">". Attributes are dropped: a plist tag
    // with a version attribute yields the name "plist", and "<true/>" yields "true" with empty
    // set.
    Tag tag() {
        if (pos_ >= xml_.size() || xml_[pos_] != '<') fail("expected an element");
        const auto end = xml_.find('>', pos_);
        if (end == std::string_view::npos) fail("unterminated element");
        std::string_view inside = xml_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        Tag result;
        if (!inside.empty() && inside.front() == '/') {
            result.closing = true;
            inside.remove_prefix(1);
        }
        if (!inside.empty() && inside.back() == '/') {
            result.empty = true;
            inside.remove_suffix(1);
        }
        const auto space = inside.find_first_of(" \t\r\n");
        // Without whitespace, space is npos and substr takes the whole text.
        result.name = inside.substr(0, space);
        return result;
    }

    // The raw text up to the closing tag of `name`.
    std::string_view text_until_close(std::string_view name) {
        // The text stops at the next "<", which must begin the matching closing tag, so a simple
        // element that holds a child element or a comment is refused.
        const auto end = xml_.find('<', pos_);
        if (end == std::string_view::npos) fail("unterminated element");
        const std::string_view raw = xml_.substr(pos_, end - pos_);
        pos_ = end;
        Tag close = tag();
        if (!close.closing || close.name != name) fail("element not closed");
        return raw;
    }

    // Builds the value whose opening tag has just been consumed, and consumes its closing tag as
    // well. The depth is checked before going further down, which bounds the recursion: the
    // outermost value has depth 0, and each dict or array adds one.
    PlistValue element(const Tag& open, int depth) {
        if (depth > MAX_NESTING) fail("nested too deeply");
        if (open.closing) fail("unexpected closing element");
        const std::string_view name = open.name;
        if (name == "true" || name == "false") {
            if (!open.empty) text_until_close(name);
            return PlistValue(name == "true");
        }
        if (name == "dict") return open.empty ? PlistValue(PlistValue::Dict{}) : dict(depth);
        if (name == "array") return open.empty ? PlistValue(PlistValue::Array{}) : array(depth);
        // An empty tag is treated as empty text: "<string/>" gives an empty string and "<data/>"
        // no bytes, while integer, real and date fail.
        const std::string_view raw = open.empty ? std::string_view() : text_until_close(name);
        if (name == "string") return PlistValue(decode_entities(raw));
        if (name == "integer") return parse_integer(raw);
        if (name == "real") return parse_real(raw);
        if (name == "data") return PlistValue(decode_base64(raw));
        if (name == "date") return parse_date(decode_entities(raw));
        fail("unknown element");
    }

    PlistValue dict(int depth) {
        PlistValue result(PlistValue::Dict{});
        while (true) {
            skip_misc();
            Tag next = tag();
            if (next.closing) {
                if (next.name != "dict") fail("dict not closed");
                return result;
            }
            if (next.name != "key") fail("expected a key");
            std::string key = next.empty ? std::string() : decode_entities(text_until_close("key"));
            skip_misc();
            // A key without a value brings the dict's closing tag here, which element refuses.
            result.set(std::move(key), element(tag(), depth + 1));
        }
    }

    PlistValue array(int depth) {
        PlistValue::Array items;
        while (true) {
            skip_misc();
            Tag next = tag();
            if (next.closing) {
                if (next.name != "array") fail("array not closed");
                return PlistValue(std::move(items));
            }
            // The tag read to look for the end of the array already opens the item, so it is
            // handed on instead of reading another.
            items.push_back(element(next, depth + 1));
        }
    }

    std::string_view xml_;
    // The next unread character. It only moves forward and does not pass the end of xml_.
    std::size_t pos_ = 0;
};

}  // namespace

PlistValue parse_xml_plist(std::string_view xml) { return Parser(xml).document(); }

}  // namespace ky::device_link
