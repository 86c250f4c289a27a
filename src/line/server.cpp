/*
 * Routes the line view's HTTP requests: httplib matches and answers them, serve_connections()
 * hands them over, and the handlers read the database or the shared metrics snapshot. serve()
 * installs guards and routes first, then binds the listener, starts the snapshot's reader and
 * begins serving. Each routed request passes the guard for configured headers, password and method
 * before its handler runs. The line, unit and run handlers ask the database on the spot, while the
 * metrics and health handlers copy figures already read. Handlers keep references, so the
 * database, settings and access objects must outlive the serving.
 */
#include "line/server.h"

#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "line/connections.h"
#include "report/db_target.h"

namespace line {
namespace {

// Every response, error pages too: the page's own server is the only source of anything it
// loads, and a browser takes each response as the type it says.
const httplib::Headers security_headers = {
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* JSON = "application/json";
constexpr const char* PROMETHEUS_TEXT = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t max_query_bytes = 200;   // a serial or MAC searched
// How long /metrics and /healthz wait for the snapshot's first read, just after the start.
constexpr std::chrono::milliseconds first_read_wait{1500};

// The HTTP library's server as the routing of one request that the connections' own
// thread has read whole: it never sees a socket of its own.
class Router final : public httplib::Server {
public:
    // process_request() is protected in httplib::Server, which is why a derived class is needed to
    // call it. It parses the request from the stream, routes it and writes the answer back to the
    // same stream. The nullptr is its optional setup callback, left out here.
    bool answer(httplib::Stream& request, bool close_after, bool& client_closes) {
        return process_request(request, close_after, client_closes, nullptr);
    }
};

struct StatusText {
    int status;
    const char* text;
};
// Reason phrases for plain_answer(), which writes its status line by hand instead of through
// httplib.
constexpr StatusText status_texts[] = {
    {400, "Bad Request"},
    {413, "Payload Too Large"},
    {431, "Request Header Fields Too Large"},
    {503, "Service Unavailable"},
};

// A whole answer, closing the connection, with the headers of every response.
std::string plain_answer(int status, const std::string& body, const WebAccess& access) {
    // A status missing from the table still gives a well-formed line: 408 comes out as "HTTP/1.1
    // 408 Error".
    const char* text = "Error";
    for (const StatusText& s : status_texts)
        if (s.status == status) text = s.text;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
    httplib::Headers headers = security_headers;
    for (const auto& [name, value] : access.headers()) {
        // httplib::Headers is a multimap that ignores case in names, so without the erase both the
        // default and the configured value would be sent.
        headers.erase(name);
        headers.emplace(name, value);
    }
    headers.emplace("Content-Type", "text/plain; charset=utf-8");
    headers.emplace("Content-Length", std::to_string(body.size()));
    headers.emplace("Connection", "close");
    if (status == 503) headers.emplace("Retry-After", "1");
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out + "\r\n" + body;
}

// Shared by the HTML handlers whose database read failed. The target passes through
// redact_password() first, because the page shows it to whoever opened it.
void unavailable(httplib::Response& response, const Unavailable& why, const LineDb& db) {
    response.status = 503;
    response.set_header("Retry-After", "5");
    response.set_content(unavailable_page(why, report::redact_password(db.settings().target)), HTML);
}

// The lambdas capture by reference and run long after this returns, so db, snapshot and settings
// must live as long as the server handles requests.
void add_routes(httplib::Server& server, const LineDb& db, const MetricsSnapshot& snapshot,
                const ServerSettings& settings) {
    server.Get("/", [&db, &settings](const httplib::Request&, httplib::Response& response) {
        // This local is read from the database for this one request. It hides the MetricsSnapshot
        // parameter of the same name, which this handler does not capture.
        LineSnapshot snapshot;
        if (auto why = db.line(snapshot)) return unavailable(response, *why, db);
        response.set_content(line_page(snapshot, settings.pages), HTML);
    });
    server.Get("/figures.json", [&db](const httplib::Request&, httplib::Response& response) {
        LineSnapshot snapshot;
        if (auto why = db.line(snapshot)) {
            response.status = 503;
            response.set_header("Retry-After", "5");
            // The failure is JSON here too, since the caller is a script and not a reader of
            // pages.
            response.set_content(nlohmann::json{{"unavailable", why->reason}}.dump(), JSON);
            return;
        }
        response.set_content(figures_json(snapshot), JSON);
    });
    server.Get("/unit", [&db](const httplib::Request& request, httplib::Response& response) {
        std::string query = request.get_param_value("q");
        if (query.size() > max_query_bytes) {
            response.status = 400;
            response.set_content(not_found_page("A serial or MAC is at most 200 characters."), HTML);
            return;
        }
        std::vector<Unit> units;
        // Without a q parameter the query is empty: the page is rendered with no units and the
        // database is not asked.
        if (!query.empty())
            if (auto why = db.unit_history(query, units)) return unavailable(response, *why, db);
        response.set_content(unit_page(query, units), HTML);
    });
    // At most 18 digits, so the id always fits int64_t and stoll() cannot throw for range. A
    // 19-digit id matches no route and ends as a 404.
    server.Get(R"(/run/([0-9]{1,18}))", [&db](const httplib::Request& request, httplib::Response& response) {
        int64_t id = std::stoll(request.matches[1]);
        report::RunRecord record;
        bool found = false;
        if (auto why = db.run(id, record, found)) return unavailable(response, *why, db);
        // Two outcomes are kept apart: a set `why` means the database could not answer (503), a
        // false `found` means it answered and has no such run (404).
        if (!found) {
            response.status = 404;
            response.set_content(not_found_page("No run " + std::to_string(id) + " is stored."), HTML);
            return;
        }
        response.set_content(report::html_page(record, {head_links(), navigation()}), HTML);
    });
    // Both from the figures the snapshot last read, at once: a scrape tells the server that
    // is up from a database that is away, and a probe is never held by the database.
    server.Get("/metrics", [&snapshot](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics_text(snapshot.figures(first_read_wait)), PROMETHEUS_TEXT);
    });
    server.Get("/healthz", [&snapshot](const httplib::Request&, httplib::Response& response) {
        // One copy for the whole answer, so that database_up and reason come from the same read.
        const MetricsFigures figures = snapshot.figures(first_read_wait);
        if (!figures.database_up) {
            response.status = 503;
            response.set_content("unavailable: " + figures.reason + "\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content("ok\n", "text/plain; charset=utf-8");
    });
    server.Get("/style.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(style_sheet(), "text/css; charset=utf-8");
    });
    server.Get("/icon.svg", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(icon_svg, "image/svg+xml");
    });
    server.Get("/refresh.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(refresh_script, "text/javascript; charset=utf-8");
    });
}

// Installs what applies to requests whatever their route: default headers, the size limit, the
// password and method checks, and the bodies of errors.
void add_guards(httplib::Server& server, const ServerSettings& settings, const WebAccess& access) {
    server.set_default_headers(security_headers);
    server.set_payload_max_length(settings.connections.max_request_bytes);
    server.set_pre_routing_handler([&access](const httplib::Request& request, httplib::Response& response) {
        // The file's headers in place of the server's own of the same names.
        for (const auto& [name, value] : access.headers()) response.set_header(name, value);
        // The password comes before the method check: a POST without valid credentials gets 401,
        // not 405.
        if (!access.authorized(request.get_header_value("Authorization"))) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"wxtest-line\"");
            response.set_content("Unauthorized\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // HEAD needs no routes of its own, as httplib runs the GET handler for it.
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            response.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        // Keeps a body that a handler or guard has set: a missing run 12 still says "No run 12 is
        // stored.", while an unknown path, having no body, gets the general page.
        if (!response.body.empty()) return;
        if (response.status == 404)
            response.set_content(not_found_page("Nothing is served at " + request.path + "."), HTML);
        else
            response.set_content("HTTP " + std::to_string(response.status) + "\n",
                                 "text/plain; charset=utf-8");
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            // The exception's text is left out of the answer; the client learns only that the
            // request failed.
            response.status = 500;
            response.set_content("internal error\n", "text/plain; charset=utf-8");
        });
    // What the Keep-Alive header tells a client: the connections' own bounds.
    server.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(settings.connections.request_deadline).count());
    server.set_keep_alive_max_count(settings.connections.requests_per_connection);
}

// An answer's rows and page are freed when it is written, but the heap they grew stays the
// process's: each worker's peak would be kept for good. Few heaps, trimmed after each answer,
// keep the server's size near what one answer takes.
constexpr int malloc_arenas = 2;

// The 0 asks malloc_trim() to keep no spare room at the top of the heap.
void give_memory_back() { malloc_trim(0); }

}   // namespace

// The limit only stops further arenas from being made, so it has to be set before threads have got
// theirs.
void bound_memory() { mallopt(M_ARENA_MAX, malloc_arenas); }

bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& reason) {
    // The last colon separates the port, because an IPv6 address has colons itself: "[::1]:8073"
    // gives "[::1]" and "8073", and the brackets are then dropped.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        reason = "\"" + text + "\" is not ADDR:PORT (as 127.0.0.1:8073)";
        return false;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The order matters: digits only and at most five of them are established before stoi() runs,
    // so it can neither throw nor overflow. "99999" is converted and refused, "123456" is refused
    // by its length.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoi(port) > 65535) {
        reason = "\"" + port + "\" is not a port (0-65535)";
        return false;
    }
    // Written only after the checks have passed, so a refused text leaves `out` as it was.
    out.host = host;
    out.port = std::stoi(port);
    return true;
}

bool serve(const LineDb& db, const ServerSettings& settings, WebAccess& access,
           const std::function<void(int port)>& listening, const std::function<bool()>& stop_requested,
           std::string& reason) {
    Router router;
    add_guards(router, settings, access);
    MetricsSnapshot snapshot(db, std::chrono::seconds(settings.pages.refresh_seconds));
    add_routes(router, db, snapshot, settings);
    int port = 0;
    // `port` receives the port actually bound, which differs from the setting when that is 0.
    const int listener = listen_on(settings.listen.host, settings.listen.port, port, reason);
    if (listener < 0) {
        reason = "cannot listen on " + settings.listen.host + ":" + std::to_string(settings.listen.port) +
                 ": " + reason;
        return false;
    }
    // Started only once the listener is bound, so a failed bind returns without a reader thread.
    // On the way out the snapshot's destructor joins the reader.
    snapshot.start();
    listening(port);
    serve_connections(
        listener, settings.connections, access,
        [&router](httplib::Stream& request, bool close_after, bool& client_closes) {
            // The request and response live inside this call, so their memory is already freed
            // when the heap is trimmed below.
            const bool answered = router.answer(request, close_after, client_closes);
            give_memory_back();
            return answered;
        },
        [&access](int status, const std::string& body) { return plain_answer(status, body, access); },
        stop_requested);
    return true;
}

}   // namespace line
