/*
 * Turns the manifest's JSON text into an Update, or throws when a field is missing or unfit.
 * read_manifest first gathers the fields through the helpers, then checks the address and the
 * checksum, so an Update it returns has passed both.
 */
#include "launcher/update_manifest.h"

#include <algorithm>
#include <cctype>

#include "core/error.h"
#include "core/py_value.h"
#include "launcher/curl_easy.h"

namespace ky::updates {
namespace {

using Value = py_value::Value;

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const Value& required(const Value& manifest, const char* key) {
    const auto found = manifest.find(key);
    if (found == manifest.end()) throw Error(std::string("The update manifest has no \"") + key + "\".");
    return *found;
}

// A whole number of bytes; null or absent is 0. A fraction is cut off.
std::int64_t size_of(const Value& manifest) {
    const auto found = manifest.find("size");
    if (found == manifest.end() || found->is_null()) return 0;
    if (!found->is_number()) throw Error("The update manifest's \"size\" is not a number.");
    return py_value::whole_number(*found);
}

std::vector<std::string> notes_of(const Value& manifest) {
    std::vector<std::string> notes;
    const auto found = manifest.find("notes");
    if (found == manifest.end() || found->is_null()) return notes;
    if (!found->is_array()) throw Error("The update manifest's \"notes\" are not a list.");
    for (const Value& note : *found) {
        // Notes beyond MAX_NOTES are dropped without an error.
        if (notes.size() == MAX_NOTES) break;
        notes.push_back(py_value::str(note));
    }
    return notes;
}

// https in any letter case, the download host (lower case, without port or user part) and a path
// that, without its query and fragment, ends in ".exe" exactly. Parsed by libcurl, which is what
// later fetches it.
bool on_download_host(const std::string& url, const std::string& host) {
    // An address libcurl cannot parse counts as not on the host. The whole host must match, so a
    // subdomain of it fails; "/a.exe?x=1" passes the path test, "/a.EXE" does not.
    const auto parsed = CurlUrl::parse(url);
    return parsed && lower(parsed->scheme()) == "https" && lower(parsed->host()) == lower(host) &&
           parsed->path().ends_with(".exe");
}

// Upper-case digits fail here, so the caller must lower the text first.
bool is_sha256_hex(const std::string& digest) {
    return digest.size() == 64 &&
           std::all_of(digest.begin(), digest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ||
                                                                          (c >= 'a' && c <= 'f'); });
}

}  // namespace

Update read_manifest(const std::string& text, const UpdateSettings& settings) {
    Value manifest;
    try {
        manifest = Value::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw Error(std::string("The update manifest is not valid JSON: ") + error.what(), std::current_exception());
    }
    // Valid JSON may still be a list or a bare number, in which no key can be looked up.
    if (!manifest.is_object()) throw Error("The update manifest is not a JSON object.");

    Update update;
    update.version = py_value::str(required(manifest, "version"));
    update.url = py_value::str(required(manifest, "url"));
    // download compares this text with Sha256Digest::hex, which writes lower-case digits, so an
    // upper-case checksum would never match.
    update.sha256 = lower(py_value::str(required(manifest, "sha256")));
    update.size = size_of(manifest);
    update.notes = notes_of(manifest);

    if (!on_download_host(update.url, settings.host)) {
        throw Error("The update manifest points outside " + settings.host);
    }
    if (!is_sha256_hex(update.sha256)) throw Error("The update manifest has no valid checksum");
    return update;
}

}  // namespace ky::updates
