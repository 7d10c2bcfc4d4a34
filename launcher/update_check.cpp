// The check for a newer release: where the manifest is, reading it, and comparing release numbers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "launcher/curl_easy.h"
#include "launcher/update_manifest.h"
#include "launcher/updates.h"

namespace ky::updates {
namespace {

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OsError(errno, "The update manifest " + path + " can't be read: " + std::strerror(errno));
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) throw OsError(EIO, "The update manifest " + path + " can't be read.");
    return text;
}

// The first MANIFEST_LIMIT bytes of the response body; the rest is never read.
std::string fetch_manifest(const std::string& url, const std::string& user_agent, const UpdateSettings& settings) {
    // The location may be a plain http address only through the test override; redirects are
    // held to https either way.
    CurlEasy request({.url = url,
                      .user_agent = user_agent,
                      .timeout = settings.check_timeout,
                      .ca_bundle = settings.ca_bundle,
                      .protocols = "http,https"});
    std::string body;
    bool cut = false;
    const CURLcode code = request.perform([&](std::string_view piece) {
        const std::size_t room = MANIFEST_LIMIT - body.size();
        body.append(piece.substr(0, room));
        cut = piece.size() > room;
        return !cut;
    });
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && cut)) throw request.failure(code);
    return body;
}

}  // namespace

std::string manifest_url(const std::string& product, const UpdateSettings& settings) {
    if (const char* location = std::getenv(UPDATE_URL_VARIABLE); location && *location) return location;
    return "https://" + settings.host + "/" + product + MANIFEST_SUFFIX;
}

ReleaseTriple parse_version(std::string_view text) {
    ReleaseTriple triple{0, 0, 0};
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size() && found < triple.size();) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t number = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const unsigned digit = static_cast<unsigned>(text[i] - '0');
            constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
            number = number > (MAX - digit) / 10 ? MAX : number * 10 + digit;
        }
        triple[found++] = number;
    }
    return triple;
}

std::optional<Update> check(const std::string& product, const std::string& current, const std::string& agent,
                            const UpdateSettings& settings) {
    const std::string location = manifest_url(product, settings);
    std::error_code error;
    // A file is the override's way of trying a manifest: it is read whole, no request is sent.
    const std::string text = std::filesystem::is_regular_file(location, error)
                                 ? read_whole_file(location)
                                 : fetch_manifest(location, agent + "/" + current, settings);
    Update update = read_manifest(text, settings);
    if (parse_version(update.version) > parse_version(current)) return update;
    return std::nullopt;
}

}  // namespace ky::updates
