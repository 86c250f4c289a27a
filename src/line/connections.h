// wxtest-line's connections: one thread accepts them and reads each request (its TLS
// handshake, line, headers and body) without blocking, under a deadline, and only a
// request that is whole and well framed goes to a worker, which answers it through the
// HTTP library's routing. So a client that sends slowly, or not at all, holds no worker,
// and the bound of connections at once counts every connection, idle or half sent.
#pragma once
#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "line/web_access.h"

namespace line {

struct ConnectionLimits {
    size_t max_connections = 64;       // beyond them a connection is answered 503 and closed
    size_t max_request_bytes = 8192;   // the request line, headers and body
    // From a connection's acceptance, or the end of its previous answer, to the end of its
    // request: a client that has not sent the whole request by then is closed.
    std::chrono::milliseconds request_deadline{5000};
    // From an answer's first byte to its last, however slowly the client reads.
    std::chrono::milliseconds answer_deadline{10000};
    size_t workers = 8;
    size_t requests_per_connection = 100;
};

// How far `bytes` hold a request: not yet, whole (`end` bytes: line, headers and body), or
// refused (`status`: 400 for framing a server and a proxy could read differently, 431 for
// headers beyond `max_bytes`, 413 for a body that would take the request beyond it or whose
// length is not said).
struct Framing {
    enum class State { incomplete, complete, refused };
    State state = State::incomplete;
    size_t end = 0;
    int status = 0;
    std::string reason;
};
Framing frame_request(std::string_view bytes, size_t max_bytes);

// Answers the one request `request` holds, writing the answer to it; `close_after` when the
// answer ends the connection, `client_closes` set when the request asks it. False when the
// answer could not be written.
using AnswerRequest = std::function<bool(httplib::Stream& request, bool close_after, bool& client_closes)>;

// A whole answer the accepting thread writes itself (503 beyond the bound, a refused request).
using PlainAnswer = std::function<std::string(int status, const std::string& body)>;

// A listening socket on host:port (port 0: any free one, put in `bound_port`), its port
// its own (no SO_REUSEPORT); -1 with the reason otherwise.
int listen_on(const std::string& host, int port, int& bound_port, std::string& reason);

// Serves the connections of `listener` (which it closes) until stop_requested() is true.
void serve_connections(int listener, const ConnectionLimits& limits, WebAccess& access,
                       const AnswerRequest& answer, const PlainAnswer& plain_answer,
                       const std::function<bool()>& stop_requested);

}   // namespace line
