/*
 * Holds the web configuration (users, headers, TLS) in a State that is not changed once published
 * and is shared through a shared_ptr. load() and refresh() build a whole new State and swap the
 * pointer under mutex_, so a request finishes with the one it took, and a refused configuration
 * replaces nothing. A password goes from authorized() through basic_credentials() to
 * password_matches(), which remembers successes under cache_mutex_ to spare repeated bcrypt runs.
 * refresh() does nothing until load() has succeeded.
 */
#include "line/web_access.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <iostream>

namespace line {
namespace {

// The shortest time between two looks at the files' stamps; refresh() returns at once in between.
constexpr std::chrono::seconds look_interval{1};

// OpenSSL's latest error, as text.
std::string openssl_error() {
    // Takes the oldest error in the thread's queue and then drops the rest, so the queue must hold
    // only errors of the step being reported. It is empty when a reader cleared it after finding
    // nothing usable, as use_client_ca_text() does for a text without certificates.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "not a PEM file of that kind";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string's own bytes without copying them, so `pem` must outlive it.
Bio memory_of(const std::string& pem) {
    return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The certificate and the chain after it, from PEM text.
bool use_certificate_text(SSL_CTX* context, const std::string& pem) {
    Bio bio = memory_of(pem);
    X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!leaf) return false;
    // The context takes its own reference to the leaf, so ours is released right after.
    bool ok = SSL_CTX_use_certificate(context, leaf) == 1;
    X509_free(leaf);
    // A certificate added with add0 belongs to the context from then on; freeing it here as well
    // would free it twice. The loop ends when no further certificate can be read, which leaves an
    // error in the queue.
    while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        ok = ok && SSL_CTX_add0_chain_cert(context, more) == 1;
    ERR_clear_error();   // the end of the text
    return ok;
}

bool use_key_text(SSL_CTX* context, const std::string& pem) {
    Bio bio = memory_of(pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return false;
    bool ok = SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    return ok;
}

// Each certificate goes to two places: the store, against which client certificates are verified,
// and the list of CA names sent to clients so that they can choose one. Both keep what they need,
// so the certificate is freed here. At least one must reach the store.
bool use_client_ca_text(SSL_CTX* context, const std::string& pem) {
    Bio bio = memory_of(pem);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, ca) == 1;
        SSL_CTX_add_client_CA(context, ca);
        X509_free(ca);
    }
    ERR_clear_error();
    return added > 0;
}

bool use_client_ca_file(SSL_CTX* context, const std::string& file) {
    if (SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1) return false;
    // The context takes over the list of names. Without names the file still counts as loaded,
    // since they only help the client choose.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file.c_str()))
        SSL_CTX_set_client_CA_list(context, names);
    return true;
}

// A certificate that is asked for but not verified: any will do.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// SSL_VERIFY_PEER makes the server ask for a certificate, and FAIL_IF_NO_PEER_CERT refuses a
// client that sends none. With accept_any_certificate the outcome of the verification is
// overridden; with nullptr it decides.
void set_client_verification(SSL_CTX* context, ClientAuth type) {
    switch (type) {
    case ClientAuth::none: SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::request: SSL_CTX_set_verify(context, SSL_VERIFY_PEER, accept_any_certificate); break;
    case ClientAuth::require_any:
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           accept_any_certificate);
        break;
    case ClientAuth::verify_if_given: SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr); break;
    case ClientAuth::require_and_verify:
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
}

// Names a setting in messages: where("web.key", "key") gives key_file "web.key", and an empty file
// name gives just key, for inline PEM text.
std::string where(const std::string& file, const char* key) {
    return file.empty() ? std::string(key) : std::string(key) + "_file \"" + file + "\"";
}

// Returns the 32 raw bytes of the digest, not hex digits.
std::string sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
    // The lengths are compared first because CRYPTO_memcmp() reads the same number of bytes from
    // both. Its time depends on that number, not on where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// bcrypt of `password` with the salt and cost of `hash`; "" when the system cannot.
std::string bcrypt(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();   // zeroed, as crypt_rn wants it
    // The result begins with the same settings and salt as `hash`, so it can be compared with a
    // stored hash as a whole.
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    return out && out[0] != '*' ? std::string(out) : std::string();
}

// The user and password of a Basic Authorization value; false when it is not one.
bool basic_credentials(const std::string& authorization, std::string& user, std::string& password) {
    constexpr std::string_view scheme = "basic ";
    // Guarantees that the loop below stays inside the value and that something follows the scheme.
    if (authorization.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return false;
    std::string encoded = authorization.substr(scheme.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.erase(0, 1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
    // Base64 comes in groups of four characters. The cap bounds the decoded buffer at 3072 bytes.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return false;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
    if (size < 0) return false;
    // EVP_DecodeBlock() counts padding as zero bytes, which must be cut off: 8 characters ending
    // in "==" decode to 6 bytes, of which 4 are real. A text of only "=" gives a padding above 2
    // and is refused.
    size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
    if (padding > 2) return false;
    decoded.resize(static_cast<size_t>(size) - padding);
    // The first colon splits, so a password may contain colons: "ann:a:b" is user "ann" with
    // password "a:b".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

}   // namespace

// Builds a context from files or inline PEM text, a file name taking precedence over text. On
// failure it returns null with the reason, and the shared_ptr frees the half-built context.
std::shared_ptr<SSL_CTX> make_tls_context(const TlsSettings& tls, std::string& reason) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        reason = "no TLS context: " + openssl_error();
        return nullptr;
    }
    SSL_CTX* c = context.get();
    // Drops errors left on this thread by earlier calls, which openssl_error() would otherwise
    // report as this one's.
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(c, tls.min_version);
    SSL_CTX_set_max_proto_version(c, tls.max_version);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               (tls.prefer_server_cipher_suites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    // A response is written as the socket takes it, from whichever buffer holds the rest.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    static const unsigned char session_context[] = "wxtest-line";
    // OpenSSL needs a session context to resume sessions when client certificates are asked for.
    // The -1 leaves out the terminating zero.
    SSL_CTX_set_session_id_context(c, session_context, sizeof session_context - 1);

    bool cert = tls.cert_file.empty() ? use_certificate_text(c, tls.cert_pem)
                                      : SSL_CTX_use_certificate_chain_file(c, tls.cert_file.c_str()) == 1;
    if (!cert) {
        reason = where(tls.cert_file, "cert") + ": " + openssl_error();
        return nullptr;
    }
    bool key = tls.key_file.empty()
                   ? use_key_text(c, tls.key_pem)
                   : SSL_CTX_use_PrivateKey_file(c, tls.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!key) {
        reason = where(tls.key_file, "key") + ": " + openssl_error();
        return nullptr;
    }
    // Certificate and key can each be readable and yet belong to different pairs.
    if (SSL_CTX_check_private_key(c) != 1) {
        reason = where(tls.key_file, "key") + " is not the key of " + where(tls.cert_file, "cert") + ": " +
                 openssl_error();
        return nullptr;
    }
    bool ca = true;
    if (!tls.client_ca_file.empty()) ca = use_client_ca_file(c, tls.client_ca_file);
    else if (!tls.client_ca_pem.empty()) ca = use_client_ca_text(c, tls.client_ca_pem);
    if (!ca) {
        reason = where(tls.client_ca_file, "client_ca") + ": " + openssl_error();
        return nullptr;
    }
    set_client_verification(c, tls.client_auth);
    return context;
}

// Begins with a default State, so that the accessors have something to dereference before load().
// The random secret is mixed into the remembered password digests, and the decoy hash gives bcrypt
// something to work on for unknown users.
WebAccess::WebAccess() : state_(std::make_shared<const State>()) {
    unsigned char secret[32];
    if (RAND_bytes(secret, sizeof secret) == 1)
        secret_.assign(reinterpret_cast<char*>(secret), sizeof secret);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) decoy_hash_ = bcrypt(secret_, salt);
}

WebAccess::~WebAccess() = default;

// Touches no member, and sets `out` only when everything has succeeded, so a failure cannot
// disturb the configuration in use.
bool WebAccess::build(const std::string& path, std::shared_ptr<const State>& out, std::string& reason) const {
    auto state = std::make_shared<State>();
    if (!read_web_config(path, state->config, reason)) return false;
    if (state->config.tls) {
        state->context = make_tls_context(*state->config.tls, reason);
        if (!state->context) {
            reason = path + ": tls_server_config: " + reason;
            return false;
        }
    }
    state->stamps = stamps_of(path, state->config);
    out = std::move(state);
    return true;
}

bool WebAccess::load(const std::string& path, std::string& reason) {
    std::shared_ptr<const State> state;
    if (!build(path, state, reason)) return false;
    std::lock_guard lock(mutex_);
    path_ = path;
    // Remembered for good: refresh() refuses a configuration that would turn TLS on or off.
    tls_ = state->context != nullptr;
    state_ = std::move(state);
    next_look_ = std::chrono::steady_clock::now() + look_interval;
    return true;
}

// next_look_ and refused_stamps_ are used here outside mutex_, so calls must not overlap.
void WebAccess::refresh() {
    if (path_.empty() || std::chrono::steady_clock::now() < next_look_) return;
    next_look_ = std::chrono::steady_clock::now() + look_interval;
    std::shared_ptr<const State> current = state();
    const std::vector<FileStamp> now = stamps_of(path_, current->config);
    // Stamps already refused are skipped too, so a bad edit is tried and logged once, not at every
    // look.
    if (now == current->stamps || now == refused_stamps_) return;
    std::shared_ptr<const State> fresh;
    std::string reason;
    if (build(path_, fresh, reason) && (fresh->context != nullptr) != tls_)
        reason = path_ + ": tls_server_config is added or removed only by a restart";
    // An empty reason means success here, so build() has to fill it whenever it fails.
    if (!reason.empty()) {
        refused_stamps_ = now;
        std::cerr << "wxtest-line: " << reason << " (serving with the configuration read before)"
                  << std::endl;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(fresh);
    }
    std::lock_guard lock(cache_mutex_);
    // Forgets the successes of the earlier configuration, including those of users it no longer
    // has.
    verified_.clear();
    refused_stamps_.clear();
    std::cerr << "wxtest-line: " << path_ << " read again" << std::endl;
}

// Only the pointer is copied under the lock. The caller's copy keeps its State alive even if
// refresh() swaps in another meanwhile.
std::shared_ptr<const WebAccess::State> WebAccess::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<SSL_CTX> WebAccess::context() const { return state()->context; }

std::vector<std::pair<std::string, std::string>> WebAccess::headers() const {
    return state()->config.headers;
}

bool WebAccess::asks_passwords() const { return !state()->config.users.empty(); }

bool WebAccess::password_matches(const std::string& user, const std::string& password,
                                 const std::string& hash) const {
    // The digest covers the stored hash too, so an entry remembered for an old password does not
    // match once the hash has changed. The zero bytes keep the parts apart: "ab" with "c" differs
    // from "a" with "bc".
    const std::string key = sha256(secret_ + user + '\0' + password + '\0' + hash);
    {
        std::lock_guard lock(cache_mutex_);
        auto known = verified_.find(user);
        if (known != verified_.end() && equal_in_constant_time(known->second, key)) return true;
    }
    // Runs without the lock, because bcrypt is slow by design and would hold up every other check.
    const std::string computed = bcrypt(password, hash);
    if (computed.empty() || !equal_in_constant_time(computed, hash)) return false;
    std::lock_guard lock(cache_mutex_);
    // One entry per user, and only after a match, so wrong guesses do not make the map grow.
    verified_[user] = key;
    return true;
}

bool WebAccess::authorized(const std::string& authorization) const {
    std::shared_ptr<const State> current = state();
    // Without configured users no password is asked for and each request is let through.
    if (current->config.users.empty()) return true;
    std::string user, password;
    if (!basic_credentials(authorization, user, password)) return false;
    auto known = current->config.users.find(user);
    if (known == current->config.users.end()) {
        // The result is ignored: the work is done so that an unknown name is not told by an
        // immediate refusal.
        bcrypt(password, decoy_hash_);
        return false;
    }
    return password_matches(user, password, known->second);
}

}   // namespace line
