#pragma once
// The update client's two libcurl handles, each with one owner: an easy handle that performs one
// HTTP GET, and a URL handle that takes an address apart. Every libcurl status is checked here and
// becomes a NetworkError with libcurl's own text.

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ky::updates {

// A failure of the network layer (connection, certificate, HTTP error status, time-out), with
// libcurl's text and status.
class NetworkError : public Error {
public:
    NetworkError(CURLcode code, const std::string& message) : Error(message), code_(code) {}
    CURLcode code() const noexcept { return code_; }

private:
    CURLcode code_;
};

// How one GET is made.
struct HttpGet {
    std::string url;
    std::string user_agent;  // the only header we set ourselves
    std::chrono::seconds timeout{8};  // for connecting, and the longest stall of the body
    std::string ca_bundle;  // empty: the system's trust store
    const char* protocols = "https";  // schemes the first address may use; redirects are https only
};

// One easy handle, set up for a GET. Not shared between threads.
class CurlEasy {
public:
    // Receives each piece of the body as libcurl hands it over; answering false stops the transfer
    // (perform then answers CURLE_WRITE_ERROR). An exception it throws stops the transfer too and
    // comes out of perform unchanged.
    using BodySink = std::function<bool(std::string_view)>;

    explicit CurlEasy(const HttpGet& request);
    // libcurl keeps the address of the error text, so the handle stays where it was made.
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    // Runs the transfer to its end and answers libcurl's status; the caller decides which
    // statuses are failures (see failure()).
    CURLcode perform(const BodySink& sink);

    // The error for a status perform answered, with libcurl's most precise text.
    NetworkError failure(CURLcode code) const;

    // The Content-Length of the response, when it had one. Valid once the body has begun.
    std::optional<std::int64_t> content_length() const;

private:
    struct Cleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    template <typename T>
    void set(CURLoption option, T value);
    static size_t on_body(char* data, size_t size, size_t count, void* self);

    std::unique_ptr<CURL, Cleanup> handle_;
    char error_text_[CURL_ERROR_SIZE] = {};
    const BodySink* sink_ = nullptr;
    std::exception_ptr sink_error_;
};

// An address taken apart by libcurl's own parser, so that what we check is what libcurl fetches.
class CurlUrl {
public:
    // Parses any scheme; answers nothing when the address cannot be parsed.
    static std::optional<CurlUrl> parse(const std::string& url);

    // The part as written (percent escapes kept), or empty when the address has none.
    std::string scheme() const { return part(CURLUPART_SCHEME); }
    std::string host() const { return part(CURLUPART_HOST); }
    std::string path() const { return part(CURLUPART_PATH); }  // without query or fragment

private:
    struct Cleanup {
        void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
    };
    explicit CurlUrl(CURLU* handle) : handle_(handle) {}
    std::string part(CURLUPart which) const;

    std::unique_ptr<CURLU, Cleanup> handle_;
};

}  // namespace ky::updates
