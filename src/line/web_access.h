// The web configuration in force: the TLS context new connections take, the users whose
// passwords let a request in, the headers added to every response. Read at start; read
// again when the file or a certificate, key or CA file it names changes, so that a renewed
// certificate serves the next connection without a restart.
#pragma once
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "line/web_config.h"

namespace line {

// A TLS context made from the settings; null with the reason when a file does not serve.
std::shared_ptr<SSL_CTX> make_tls_context(const TlsSettings& tls, std::string& reason);

class WebAccess {
public:
    // Without a file: plain HTTP, no password asked.
    WebAccess();
    ~WebAccess();
    WebAccess(const WebAccess&) = delete;
    WebAccess& operator=(const WebAccess&) = delete;

    // Reads `path` and makes its TLS context; false with the reason ("FILE:LINE: what").
    bool load(const std::string& path, std::string& reason);
    // Whether connections speak TLS: as the file said at start (a change needs a restart).
    bool tls() const { return tls_; }

    // Reads the file again if it or a file it names changed since it was last read (looked at
    // once a second at most). A file that no longer reads, or whose certificate does not
    // serve, leaves the configuration as it was, said once on standard error.
    void refresh();

    // The TLS context for a new connection; null without TLS.
    std::shared_ptr<SSL_CTX> context() const;
    // Whether a request with this Authorization header's value comes in (always, without users).
    bool authorized(const std::string& authorization) const;
    // The headers the file adds to every response.
    std::vector<std::pair<std::string, std::string>> headers() const;
    bool asks_passwords() const;

private:
    struct State {
        WebConfig config;
        std::shared_ptr<SSL_CTX> context;
        std::vector<FileStamp> stamps;
    };
    std::shared_ptr<const State> state() const;
    bool build(const std::string& path, std::shared_ptr<const State>& out, std::string& reason) const;
    bool password_matches(const std::string& user, const std::string& password,
                          const std::string& hash) const;

    std::string path_;
    bool tls_ = false;
    mutable std::mutex mutex_;
    std::shared_ptr<const State> state_;
    std::vector<FileStamp> refused_stamps_;   // of a change that did not read, said once
    std::chrono::steady_clock::time_point next_look_{};

    // Verified passwords, so that bcrypt (tens of milliseconds) runs once per user and
    // password: per user the SHA-256 of a secret of this process, the password and its hash.
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::string> verified_;
    std::string secret_;
    std::string decoy_hash_;   // checked for an unknown user, so that it costs as a known one
};

}   // namespace line
