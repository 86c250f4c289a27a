#include "line/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace line {
namespace {

using Clock = std::chrono::steady_clock;

// A connection refused after its acceptance is read from for this long, what it sends thrown
// away, so that the client reads the answer before the close (a close with unread bytes
// would reset the connection, and the answer with it); at most this many at once.
constexpr std::chrono::milliseconds drain_time{1000};
constexpr size_t max_draining = 1024;
constexpr size_t accepts_per_turn = 64;
constexpr std::chrono::milliseconds longest_wait{50};   // between looks at stop_requested()

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

Framing refused(int status, std::string reason) {
    Framing framing;
    framing.state = Framing::State::refused;
    framing.status = status;
    framing.reason = std::move(reason);
    return framing;
}

// The end of the header block (after its empty line), or npos.
size_t end_of_headers(std::string_view bytes) {
    size_t crlf = bytes.find("\r\n\r\n"), lf = bytes.find("\n\n");
    if (crlf != std::string_view::npos) crlf += 4;
    if (lf != std::string_view::npos) lf += 2;
    return std::min(crlf, lf);
}

struct Endpoint {
    std::string ip;
    int port = 0;
};

Endpoint endpoint_of(const sockaddr_storage& address) {
    char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
    Endpoint out;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        out.ip = host;
        out.port = std::atoi(port);
    }
    return out;
}

enum class Phase { handshake, reading, writing, draining };

// A client's connection, closed when the last holder lets it go; counted against the bound
// while it is not draining.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    Phase phase = Phase::reading;
    std::string in;           // read and not yet answered
    size_t request_end = 0;   // the whole request's bytes, when a worker has it
    std::string out;          // an answer, written as the client takes it
    size_t written = 0;
    bool close_when_written = false;
    Clock::time_point deadline;
    short waits_for = POLLIN;   // what the next step needs of the socket
    size_t answered = 0;
    Endpoint remote, local;
    std::atomic<size_t>* counted = nullptr;

    Connection(int socket, std::atomic<size_t>* count) : fd(socket), counted(count) {
        if (counted) counted->fetch_add(1);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        uncount();
        if (ssl) {
            if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
        if (fd >= 0) ::close(fd);
    }
    void uncount() {
        if (counted) counted->fetch_sub(1);
        counted = nullptr;
    }
};
using Held = std::shared_ptr<Connection>;

enum class Progress { waiting, closed };

// After a TLS call that did not complete (`result`): what the connection waits for to go
// on, or closed when TLS failed.
Progress tls_waits(Connection& c, int result) {
    const int error = SSL_get_error(c.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) c.waits_for = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE) c.waits_for = POLLOUT;
    else return Progress::closed;
    return Progress::waiting;
}

// Reads what has arrived into the connection's buffer, up to one byte past `max_bytes`.
Progress read_available(Connection& c, size_t max_bytes) {
    char buffer[4096];
    while (c.in.size() <= max_bytes) {
        const size_t room = std::min(sizeof buffer, max_bytes + 1 - c.in.size());
        if (c.ssl) {
            int n = SSL_read(c.ssl, buffer, static_cast<int>(room));
            if (n > 0) {
                c.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return tls_waits(c, n);
        }
        ssize_t n = ::recv(c.fd, buffer, room, 0);
        if (n > 0) {
            c.in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.waits_for = POLLIN;
            return Progress::waiting;
        }
        return Progress::closed;
    }
    return Progress::waiting;
}

// The TLS handshake, as far as the client's bytes take it.
Progress shake_hands(Connection& c) {
    int done = SSL_do_handshake(c.ssl);
    if (done == 1) {
        c.phase = Phase::reading;
        c.waits_for = POLLIN;
        return Progress::waiting;
    }
    return tls_waits(c, done);
}

// Writes what the connection's answer has left, as far as the socket takes it.
Progress write_available(Connection& c, bool& done) {
    done = false;
    while (c.written < c.out.size()) {
        const char* data = c.out.data() + c.written;
        const size_t size = std::min<size_t>(c.out.size() - c.written, 1 << 20);
        if (c.ssl) {
            int n = SSL_write(c.ssl, data, static_cast<int>(size));
            if (n > 0) {
                c.written += static_cast<size_t>(n);
                continue;
            }
            return tls_waits(c, n);
        }
        ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            c.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.waits_for = POLLOUT;
            return Progress::waiting;
        }
        return Progress::closed;
    }
    done = true;
    c.out.clear();
    c.written = 0;
    return Progress::waiting;
}

// One whole request, as the HTTP library reads it; the answer it writes is kept for the
// accepting thread to write, so that a client slow to read holds no worker.
class RequestStream final : public httplib::Stream {
public:
    explicit RequestStream(Connection& c) : c_(c) {}

    bool is_readable() const override { return read_ < c_.request_end; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        size = std::min(size, c_.request_end - read_);
        std::memcpy(ptr, c_.in.data() + read_, size);
        read_ += size;
        return static_cast<ssize_t>(size);
    }
    ssize_t write(const char* ptr, size_t size) override {
        c_.out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.remote.ip;
        port = c_.remote.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local.ip;
        port = c_.local.port;
    }
    socket_t socket() const override { return c_.fd; }

private:
    Connection& c_;
    size_t read_ = 0;
};

class Acceptor {
public:
    Acceptor(int listener, const ConnectionLimits& limits, WebAccess& access, const AnswerRequest& answer,
             const PlainAnswer& plain_answer)
        : listener_(listener),
          limits_(limits),
          access_(access),
          answer_(answer),
          plain_answer_(plain_answer),
          workers_(limits.workers) {
        if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    }
    ~Acceptor() {
        stopping_ = true;
        workers_.shutdown();
        waiting_.clear();
        draining_.clear();
        returned_.clear();
        ::close(listener_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void run(const std::function<bool()>& stop_requested) {
        std::vector<pollfd> polled;
        while (!stop_requested()) {
            access_.refresh();
            take_returned();
            close_expired();   // and those handed to a worker or closed leave the lists
            polled.clear();
            polled.push_back({wake_[0], POLLIN, 0});
            polled.push_back({listener_, static_cast<short>(Clock::now() >= accept_again_ ? POLLIN : 0), 0});
            for (const Held& c : waiting_) polled.push_back({c->fd, c->waits_for, 0});
            for (const Held& c : draining_) polled.push_back({c->fd, POLLIN, 0});
            int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait_time().count()));
            if (ready < 0 && errno != EINTR) break;
            if (polled[0].revents) empty_wake_pipe();
            // The sockets polled are the first ones of each list: those accepted below come after.
            const size_t waiting = waiting_.size(), draining = draining_.size();
            if (polled[1].revents & POLLIN) accept_new();
            for (size_t i = 0; i < waiting; ++i)
                if (polled[2 + i].revents && waiting_[i]) advance(waiting_[i]);
            for (size_t i = 0; i < draining; ++i)
                if (polled[2 + waiting + i].revents && draining_[i]) drain(draining_[i]);
        }
    }

private:
    std::chrono::milliseconds wait_time() const {
        Clock::time_point first = Clock::now() + longest_wait;
        for (const auto* list : {&waiting_, &draining_})
            for (const Held& c : *list)
                if (c) first = std::min(first, c->deadline);
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()));
    }

    void accept_new() {
        for (size_t i = 0; i < accepts_per_turn; ++i) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors: the listener rests a moment rather than spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_again_ = Clock::now() + std::chrono::milliseconds(100);
                return;
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            if (open_.load() >= limits_.max_connections) {
                refuse_beyond_the_bound(fd);
                continue;
            }
            auto c = std::make_shared<Connection>(fd, &open_);
            c->remote = endpoint_of(address);
            sockaddr_storage local{};
            length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
                c->local = endpoint_of(local);
            c->deadline = Clock::now() + limits_.request_deadline;
            if (access_.tls()) {
                std::shared_ptr<SSL_CTX> context = access_.context();
                c->ssl = context ? SSL_new(context.get()) : nullptr;
                if (!c->ssl) continue;
                SSL_set_fd(c->ssl, fd);
                SSL_set_accept_state(c->ssl);
                c->phase = Phase::handshake;
            }
            waiting_.push_back(c);
            advance(waiting_.back());
        }
    }

    // Beyond the bound: 503 at once and closed. Over TLS that answer would cost a handshake
    // each, which is what the bound keeps away: such a connection is closed unanswered.
    void refuse_beyond_the_bound(int fd) {
        auto c = std::make_shared<Connection>(fd, nullptr);
        if (access_.tls()) return;
        c->out = plain_answer_(503, "too many connections at once\n");
        bool whole = false;
        write_available(*c, whole);   // a new socket's buffer takes it whole
        start_draining(c);
    }

    void start_draining(const Held& c) {
        c->uncount();
        if (c->ssl && SSL_is_init_finished(c->ssl)) SSL_shutdown(c->ssl);
        ::shutdown(c->fd, SHUT_WR);
        if (draining_.size() >= max_draining) return;
        c->phase = Phase::draining;
        c->deadline = Clock::now() + drain_time;
        draining_.push_back(c);
    }

    // Takes the connection as far as its bytes go: the handshake, the request, a worker,
    // the answer, the next request.
    void advance(Held& slot) {
        Held c = slot;
        for (;;) {
            switch (c->phase) {
            case Phase::handshake:
                if (shake_hands(*c) == Progress::closed) return slot.reset();
                if (c->phase == Phase::handshake) return;
                break;
            case Phase::writing: {
                bool done = false;
                if (write_available(*c, done) == Progress::closed) return slot.reset();
                if (!done) return;
                if (c->close_when_written) {
                    slot.reset();
                    return start_draining(c);
                }
                c->phase = Phase::reading;
                c->deadline = Clock::now() + limits_.request_deadline;
                break;
            }
            case Phase::reading: {
                Framing framing = frame_request(c->in, limits_.max_request_bytes);
                if (framing.state == Framing::State::complete) {
                    c->request_end = framing.end;
                    slot.reset();
                    return hand_to_a_worker(c);
                }
                if (framing.state == Framing::State::refused) {
                    c->out = plain_answer_(framing.status, framing.reason + "\n");
                    c->close_when_written = true;
                    c->phase = Phase::writing;
                    c->deadline = Clock::now() + limits_.answer_deadline;
                    break;
                }
                const size_t before = c->in.size();
                if (read_available(*c, limits_.max_request_bytes) == Progress::closed) return slot.reset();
                if (c->in.size() == before) return;
                break;
            }
            case Phase::draining: return;
            }
        }
    }

    void drain(Held& slot) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(slot->fd, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            return slot.reset();
        }
    }

    void hand_to_a_worker(const Held& c) {
        workers_.enqueue([this, c] { answer_one(c); });
    }

    // On a worker: the request answered, then the connection back to the accepting thread
    // to write the answer and wait for the next request.
    void answer_one(const Held& c) {
        RequestStream stream(*c);
        const bool close_after = ++c->answered >= limits_.requests_per_connection || stopping_;
        bool client_closes = false;
        const bool answered = answer_(stream, close_after, client_closes);
        c->in.erase(0, c->request_end);
        c->request_end = 0;
        if (!answered && c->out.empty()) return;
        c->close_when_written = !answered || close_after || client_closes;
        {
            std::lock_guard lock(returned_mutex_);
            returned_.push_back(c);
        }
        [[maybe_unused]] ssize_t woken = ::write(wake_[1], "", 1);
    }

    void take_returned() {
        std::vector<Held> back;
        {
            std::lock_guard lock(returned_mutex_);
            back.swap(returned_);
        }
        for (Held& c : back) {
            c->deadline = Clock::now() + limits_.answer_deadline;
            c->phase = Phase::writing;
            waiting_.push_back(c);
            // Then what came with the last request, or waits in the TLS layer, may be the next one.
            advance(waiting_.back());
        }
    }

    void empty_wake_pipe() {
        char buffer[256];
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {}
    }

    void close_expired() {
        const Clock::time_point now = Clock::now();
        for (auto* list : {&waiting_, &draining_}) {
            for (Held& c : *list)
                if (c && now >= c->deadline) c.reset();
            list->erase(std::remove(list->begin(), list->end(), nullptr), list->end());
        }
    }

    int listener_;
    const ConnectionLimits& limits_;
    WebAccess& access_;
    const AnswerRequest& answer_;
    const PlainAnswer& plain_answer_;
    int wake_[2] = {-1, -1};
    std::atomic<size_t> open_{0};
    std::atomic<bool> stopping_{false};
    Clock::time_point accept_again_{};
    std::vector<Held> waiting_;    // a request on its way, or none yet, or an answer
    std::vector<Held> draining_;   // refused, closing
    std::mutex returned_mutex_;
    std::vector<Held> returned_;   // answered by a worker, the answer to write
    httplib::ThreadPool workers_;
};

}   // namespace

Framing frame_request(std::string_view bytes, size_t max_bytes) {
    const size_t end = end_of_headers(bytes);
    if (end == std::string_view::npos) {
        if (bytes.size() > max_bytes) return refused(431, "request too large");
        return {};
    }
    if (end > max_bytes) return refused(431, "request too large");
    size_t lengths = 0, encodings = 0;
    uint64_t length = 0;
    std::string_view head = bytes.substr(0, end);
    size_t at = head.find('\n') + 1;   // after the request line
    while (at < head.size()) {
        size_t next = head.find('\n', at);
        std::string_view line = head.substr(at, next - at);
        at = next + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t')
            return refused(400, "a header line folded onto the one before");
        const size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            name.find_first_of(" \t") != std::string_view::npos)
            return refused(400, "a header line that is not NAME: VALUE");
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            ++lengths;
            if (value.empty() || value.size() > 18 ||
                value.find_first_not_of("0123456789") != std::string_view::npos)
                return refused(400, "a Content-Length that is not a number");
            length = std::stoull(std::string(value));
        } else if (iequals(name, "Transfer-Encoding")) {
            ++encodings;
        }
    }
    if (lengths > 1) return refused(400, "more than one Content-Length");
    if (encodings > 0 && lengths > 0) return refused(400, "a Transfer-Encoding with a Content-Length");
    if (encodings > 0) return refused(413, "a body of unknown length");
    if (length > max_bytes - end) return refused(413, "request too large");
    if (bytes.size() < end + length) return {};
    Framing whole;
    whole.state = Framing::State::complete;
    whole.end = end + static_cast<size_t>(length);
    return whole;
}

int listen_on(const std::string& host, int port, int& bound_port, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        reason = gai_strerror(error);
        return -1;
    }
    int fd = -1, error = 0;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // SO_REUSEADDR only, so that a restart binds at once while the last run's connections
        // linger, but never SO_REUSEPORT, with which a second server on the same port would
        // bind too and the kernel would share the connections out between the two.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        reason = std::strerror(error);
        return -1;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = endpoint_of(address).port;
    return fd;
}

void serve_connections(int listener, const ConnectionLimits& limits, WebAccess& access,
                       const AnswerRequest& answer, const PlainAnswer& plain_answer,
                       const std::function<bool()>& stop_requested) {
    Acceptor acceptor(listener, limits, access, answer, plain_answer);
    acceptor.run(stop_requested);
}

}   // namespace line
