/*
 * Decides from the bytes received so far whether a request is whole, needs more or must be
 * refused. The head's end is found first; its lines are then scanned for the two headers that
 * settle the body's size, and the byte count is compared with head plus body. Nothing is kept
 * between calls, so the caller passes everything from the request's first byte each time.
 */
#include "webdesk/request_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace ky::webdesk {
namespace {

using State = RequestHead::State;

RequestHead refused(int status) { return {State::refused, 0, status}; }

// Where the head ends (after its blank line), accepting bare "\n" line ends as HTTP parsers do.
std::optional<std::size_t> head_end(std::string_view received) {
    const std::size_t crlf = received.find("\r\n\r\n");
    const std::size_t lf = received.find("\n\n");
    std::optional<std::size_t> end;
    if (crlf != std::string_view::npos) end = crlf + 4;
    // The earlier end wins, since a later blank line may belong to the body: "\n\n" at 30 and
    // "\r\n\r\n" at 50 give 32.
    if (lf != std::string_view::npos && (!end || lf + 2 < *end)) end = lf + 2;
    return end;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

RequestHead check_request_head(std::string_view received, const RequestLimits& limits) {
    const std::optional<std::size_t> end = head_end(received);
    if (!end) return received.size() > limits.max_head ? refused(431) : RequestHead{};
    if (*end > limits.max_head) return refused(431);

    std::optional<std::string_view> declared;
    std::string_view lines = received.substr(0, *end);
    lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));  // the request line
    while (!lines.empty()) {
        const std::size_t next = lines.find('\n');
        const std::string_view line = lines.substr(0, next);
        lines.remove_prefix(next == std::string_view::npos ? lines.size() : next + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (same_name(name, "Transfer-Encoding")) return refused(411);
        if (!same_name(name, "Content-Length")) continue;
        // A repeated header passes only with the same text: "5" then "05" is refused.
        if (declared && *declared != value) return refused(400);
        declared = value;
    }

    std::size_t body = 0;
    if (declared) {
        // Digits are checked first because from_chars would stop at the "x" of "12x" and accept
        // 12; after this its only error is overflow, which counts as too large.
        if (declared->empty() || !std::all_of(declared->begin(), declared->end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return refused(400);
        const auto [last, error] = std::from_chars(declared->data(), declared->data() + declared->size(), body);
        if (error != std::errc() || body > limits.max_body) return refused(413);
    }
    // The subtraction cannot wrap, as the head lies within the received bytes. With a 40-byte head
    // and a body of 10, 45 bytes are incomplete; 60 give a length of 50.
    if (received.size() - *end < body) return {};
    return {State::complete, *end + body, 0};
}

}  // namespace ky::webdesk
