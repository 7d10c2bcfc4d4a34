#pragma once
// Whether the bytes a connection has sent so far hold one whole HTTP request: its request line and
// headers up to the blank line, and as many body bytes as its Content-Length gives. The local
// server hands a connection to a request thread only then, so a client that sends slowly never
// holds one of those threads.

#include <cstddef>
#include <string_view>

namespace ky::webdesk {

struct RequestLimits {
    std::size_t max_head = 16 * 1024;    // request line and headers, blank line included
    std::size_t max_body = 1024 * 1024;  // a declared body
};

struct RequestHead {
    enum class State {
        incomplete,  // more bytes are needed
        complete,    // `length` bytes hold the whole request
        refused,     // never served: answer `status` and close
    };
    State state = State::incomplete;
    std::size_t length = 0;
    int status = 0;
};

// Looks at the bytes received so far. A head longer than `max_head` is refused 431; a body
// larger than `max_body` 413; a body without a length (Transfer-Encoding) 411, since its end
// cannot be known before it is read; a Content-Length that is not one whole number 400.
RequestHead check_request_head(std::string_view received, const RequestLimits& limits);

}  // namespace ky::webdesk
