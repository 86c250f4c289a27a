// The web configuration file of wxtest-line (--web-config), in the format Prometheus's
// exporters share: TLS (tls_server_config), passwords (basic_auth_users, bcrypt hashes) and
// headers added to every response (http_server_config). Read strictly: a key it does not
// know, or a value it cannot use, refuses the file with its line.
#pragma once
#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace line {

// Whether and how a client presents a certificate (the format's client_auth_type).
enum class ClientAuth {
    none,                 // NoClientCert
    request,              // RequestClientCert: asked for, not required, not verified
    require_any,          // RequireAnyClientCert: required, not verified
    verify_if_given,      // VerifyClientCertIfGiven
    require_and_verify,   // RequireAndVerifyClientCert
};

struct TlsSettings {
    // A PEM file's name (relative names are the configuration file's directory's), or the
    // PEM text itself (cert, key, client_ca): one of the two for the certificate and the key.
    std::string cert_file, key_file, client_ca_file;
    std::string cert_pem, key_pem, client_ca_pem;
    ClientAuth client_auth = ClientAuth::none;
    int min_version = 0;   // OpenSSL's TLS1_2_VERSION and so on; set by the reader
    int max_version = 0;
    bool prefer_server_cipher_suites = true;
};

struct WebConfig {
    std::optional<TlsSettings> tls;
    std::map<std::string, std::string> users;                   // name, bcrypt hash
    std::vector<std::pair<std::string, std::string>> headers;   // added to every response
};

// The files a configuration reads (itself, its certificate, key and CA files), each with
// when it last changed, so that a change to any is seen.
struct FileStamp {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    bool operator==(const FileStamp& other) const;
};
std::vector<FileStamp> stamps_of(const std::string& config_path, const WebConfig& config);

// Reads `path`; false with the reason ("FILE:LINE: what") when it does not read or holds
// something this server cannot do as the file says.
bool read_web_config(const std::string& path, WebConfig& out, std::string& reason);

}   // namespace line
