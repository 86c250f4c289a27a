// wxtest-line's HTTP server: the routes of the pages, the metrics and the health check over
// the results database, GET and HEAD only, small requests only, a bounded number of
// connections, passwords and TLS as its web configuration has them, and the headers that
// keep a browser to the server's own content.
#pragma once
#include <functional>
#include <string>

#include "line/connections.h"
#include "line/line_db.h"
#include "line/pages.h"
#include "line/web_access.h"

namespace line {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8073;   // 0: any free port, said when listening
};

// "ADDR:PORT", "[v6]:PORT"; false with the reason otherwise.
bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& reason);

struct ServerSettings {
    ListenAddress listen;
    PageSettings pages;
    ConnectionLimits connections;
};

// Few heaps for the server's threads, so that what an answer took is given back when it is
// written: called at the program's start, before any thread.
void bound_memory();

// Serves until stop_requested() is true (polled), calling listening(port) once it listens,
// with TLS, passwords and headers as `access` has them. False with the reason when it
// cannot listen.
bool serve(const LineDb& db, const ServerSettings& settings, WebAccess& access,
           const std::function<void(int port)>& listening, const std::function<bool()>& stop_requested,
           std::string& reason);

}   // namespace line
