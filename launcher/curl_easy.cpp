#include "launcher/curl_easy.h"

#include <mutex>
#include <new>
#include <utility>

namespace ky::updates {
namespace {

// The most redirects one request follows, as browsers and Python's HTTP client do.
constexpr long MAX_REDIRECTS = 10;

// libcurl's process-wide set-up, done once before the first handle and never undone: a handle
// may be in use on any thread until the process ends.
void initialise_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            throw NetworkError(code, std::string("libcurl could not start: ") + curl_easy_strerror(code));
        }
    });
}

}  // namespace

template <typename T>
void CurlEasy::set(CURLoption option, T value) {
    if (const CURLcode code = curl_easy_setopt(handle_.get(), option, value); code != CURLE_OK) {
        throw NetworkError(code, std::string("libcurl refused an option: ") + curl_easy_strerror(code));
    }
}

CurlEasy::CurlEasy(const HttpGet& request) {
    initialise_curl();
    handle_.reset(curl_easy_init());
    if (!handle_) throw NetworkError(CURLE_FAILED_INIT, "libcurl could not make a handle.");
    set(CURLOPT_ERRORBUFFER, error_text_);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_USERAGENT, request.user_agent.c_str());
    set(CURLOPT_PROTOCOLS_STR, request.protocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_bundle.empty()) set(CURLOPT_CAINFO, request.ca_bundle.c_str());
    // Connecting, and then every read, may take up to the time-out: a body that delivers less than
    // a byte a second for that long has stalled.
    const long seconds = static_cast<long>(request.timeout.count());
    set(CURLOPT_CONNECTTIMEOUT, seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, seconds);
    set(CURLOPT_FAILONERROR, 1L);  // a status of 400 or more fails before any body is handed over
    set(CURLOPT_NOSIGNAL, 1L);     // time-outs must not use signals in a threaded program
    set(CURLOPT_WRITEFUNCTION, &CurlEasy::on_body);
    set(CURLOPT_WRITEDATA, this);
}

size_t CurlEasy::on_body(char* data, size_t size, size_t count, void* self_pointer) {
    auto& self = *static_cast<CurlEasy*>(self_pointer);
    const size_t length = size * count;
    try {
        return (*self.sink_)(std::string_view(data, length)) ? length : 0;
    } catch (...) {
        // Nothing may unwind through libcurl: the exception waits for perform to return.
        self.sink_error_ = std::current_exception();
        return 0;
    }
}

CURLcode CurlEasy::perform(const BodySink& sink) {
    sink_ = &sink;
    sink_error_ = nullptr;
    error_text_[0] = '\0';
    const CURLcode code = curl_easy_perform(handle_.get());
    sink_ = nullptr;
    if (sink_error_) std::rethrow_exception(std::exchange(sink_error_, nullptr));
    return code;
}

NetworkError CurlEasy::failure(CURLcode code) const {
    return NetworkError(code, error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(code));
}

std::optional<std::int64_t> CurlEasy::content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(length);
}

std::optional<CurlUrl> CurlUrl::parse(const std::string& url) {
    initialise_curl();
    CURLU* raw = curl_url();
    if (!raw) throw std::bad_alloc();
    CurlUrl parsed(raw);
    if (curl_url_set(raw, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return parsed;
}

std::string CurlUrl::part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(handle_.get(), which, &text, 0) != CURLUE_OK || !text) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace ky::updates
