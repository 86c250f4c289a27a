/*
 * Turns a YAML file into a WebConfig, or into one reason that names the file and, where it is
 * known, the line. Control runs down through tables: read_web_config loads the tree, for_each_key
 * matches each key of a mapping to a table row, and the row's function stores the value or
 * descends into the next mapping. A problem at any depth throws a Refusal, which read_web_config
 * alone catches, so the readers return only usable values. Checks that involve several keys wait
 * until their whole section is read. The stamps at the end are separate: they record the state of
 * the files so that a later change shows.
 */
#include "line/web_config.h"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>

namespace line {
namespace {

// A refusal of the file at a node's line.
struct Refusal {
    // Counted from 0, as yaml-cpp does; read_web_config adds 1 when it writes the reason.
    YAML::Mark mark;
    std::string what;
};

// Being noreturn, it can stand as the last statement of functions that return a value, such as
// boolean and version. Call it only beneath read_web_config's try block, where the Refusal is
// caught.
[[noreturn]] void refuse(const YAML::Node& node, std::string what) {
    throw Refusal{node.Mark(), std::move(what)};
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A key with nothing after it is null in YAML and comes back as "", so callers treat a blank value
// and an empty string alike. The key serves only the message.
std::string scalar(const YAML::Node& node, std::string_view key) {
    if (node.IsNull()) return "";
    if (!node.IsScalar()) refuse(node, std::string(key) + " is not a string");
    return node.Scalar();
}

// Compares the text itself, so just these two lower-case spellings pass: "yes", "True" and a blank
// value are refused.
bool boolean(const YAML::Node& node, std::string_view key) {
    const std::string text = scalar(node, key);
    if (text == "true") return true;
    if (text == "false") return false;
    refuse(node, std::string(key) + " is " + in_quotes(text) + ", not true or false");
}

// A list that must be empty: what the format offers there, this server does not do.
void unsupported_unless_empty(const YAML::Node& node, std::string_view key) {
    if (node.IsNull() || (node.IsSequence() && node.size() == 0)) return;
    refuse(node, std::string(key) + " is not supported by wxtest-line (leave it out)");
}

// The keys of a mapping, each once, each one this reader knows.
template <class Row, size_t N, class Read>
void for_each_key(const YAML::Node& map, std::string_view where, const Row (&table)[N], Read read) {
    // A section with a blank body counts as one without keys, so the caller's defaults stand.
    if (map.IsNull()) return;
    if (!map.IsMap()) refuse(map, std::string(where) + " is not a mapping of keys and values");
    std::set<std::string> seen;
    for (auto entry = map.begin(); entry != map.end(); ++entry) {
        // A key that is itself a list or mapping becomes "", which no table row is named, so it
        // ends as an unknown key.
        const std::string key = entry->first.IsScalar() ? entry->first.Scalar() : "";
        // Iterating the node yields repeated keys one by one, so a repeat has to be caught here;
        // otherwise the later value would silently replace the earlier one, or a header would be
        // added twice.
        if (!seen.insert(key).second)
            refuse(entry->first, in_quotes(key) + " is given twice in " + std::string(where));
        const auto known = std::find_if(std::begin(table), std::end(table),
                                        [&](const auto& row) { return key == row.name; });
        if (known == std::end(table))
            refuse(entry->first, "unknown key " + in_quotes(key) + " in " + std::string(where));
        // Rows are read in the file's order, not the table's, so a row's function must not count
        // on another key having been read.
        read(*known, entry->second);
    }
}

// A file the configuration names, relative to the configuration's directory, that can be read.
std::string readable_file(const YAML::Node& node, std::string_view key, const std::filesystem::path& base) {
    std::string name = scalar(node, key);
    if (name.empty()) return "";
    std::filesystem::path path(name);
    // With the configuration at /etc/line/web.yml, "tls/cert.pem" becomes /etc/line/tls/cert.pem.
    // When the configuration's own path has no directory, base is empty and the name stays
    // relative to the working directory.
    if (path.is_relative()) path = base / path;
    // Opened only to learn whether it can be, so that the refusal carries the line of the key; the
    // content is not looked at and the stream closes on return.
    std::ifstream file(path);
    if (!file) refuse(node, std::string(key) + " " + in_quotes(path.string()) + ": " + std::strerror(errno));
    return path.string();
}

struct Version {
    const char* name;
    int openssl;
};
// OpenSSL's numbers for these rise with the version and none is 0. tls_settings relies on both: it
// compares them with < and takes 0 as not given.
constexpr Version versions[] = {
    {"TLS10", TLS1_VERSION},
    {"TLS11", TLS1_1_VERSION},
    {"TLS12", TLS1_2_VERSION},
    {"TLS13", TLS1_3_VERSION},
};

int version(const YAML::Node& node, std::string_view key) {
    const std::string text = scalar(node, key);
    for (const Version& v : versions)
        if (text == v.name) return v.openssl;
    refuse(node, std::string(key) + " is " + in_quotes(text) + ", not one of TLS10, TLS11, TLS12, TLS13");
}

struct AuthType {
    const char* name;
    ClientAuth type;
};
// The rows must stay in the order of ClientAuth's enumerators, because tls_settings uses the
// enumerator's number as an index here to find the name for its message.
constexpr AuthType auth_types[] = {
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::require_any},
    {"VerifyClientCertIfGiven", ClientAuth::verify_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify},
};

ClientAuth client_auth(const YAML::Node& node) {
    const std::string text = scalar(node, "client_auth_type");
    // A blank value is the same as leaving the key out, unlike in version, where blank is refused.
    if (text.empty()) return ClientAuth::none;
    for (const AuthType& a : auth_types)
        if (text == a.name) return a.type;
    refuse(node, "client_auth_type is " + in_quotes(text) +
                     ", not one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                     "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
}

// What the functions in tls_keys work on. They are plain function pointers and can capture
// nothing, so the directory and the settings to fill are handed to them through this; both must
// outlive it.
struct TlsReader {
    const std::filesystem::path& base;
    TlsSettings& tls;
};
struct TlsKey {
    const char* name;
    void (*read)(const YAML::Node&, TlsReader&);
};
constexpr TlsKey tls_keys[] = {
    {"cert", [](const YAML::Node& n, TlsReader& r) { r.tls.cert_pem = scalar(n, "cert"); }},
    {"key", [](const YAML::Node& n, TlsReader& r) { r.tls.key_pem = scalar(n, "key"); }},
    {"client_ca", [](const YAML::Node& n, TlsReader& r) { r.tls.client_ca_pem = scalar(n, "client_ca"); }},
    {"cert_file",
     [](const YAML::Node& n, TlsReader& r) { r.tls.cert_file = readable_file(n, "cert_file", r.base); }},
    {"key_file",
     [](const YAML::Node& n, TlsReader& r) { r.tls.key_file = readable_file(n, "key_file", r.base); }},
    {"client_ca_file",
     [](const YAML::Node& n, TlsReader& r) {
         r.tls.client_ca_file = readable_file(n, "client_ca_file", r.base);
     }},
    {"client_auth_type", [](const YAML::Node& n, TlsReader& r) { r.tls.client_auth = client_auth(n); }},
    {"min_version", [](const YAML::Node& n, TlsReader& r) { r.tls.min_version = version(n, "min_version"); }},
    {"max_version", [](const YAML::Node& n, TlsReader& r) { r.tls.max_version = version(n, "max_version"); }},
    {"prefer_server_cipher_suites",
     [](const YAML::Node& n, TlsReader& r) {
         r.tls.prefer_server_cipher_suites = boolean(n, "prefer_server_cipher_suites");
     }},
    {"cipher_suites", [](const YAML::Node& n, TlsReader&) { unsupported_unless_empty(n, "cipher_suites"); }},
    {"curve_preferences",
     [](const YAML::Node& n, TlsReader&) { unsupported_unless_empty(n, "curve_preferences"); }},
    {"client_allowed_sans",
     [](const YAML::Node& n, TlsReader&) { unsupported_unless_empty(n, "client_allowed_sans"); }},
};

// The other types accept whatever certificate a client shows, so they need no CA to check it
// against.
bool needs_client_ca(ClientAuth type) {
    return type == ClientAuth::verify_if_given || type == ClientAuth::require_and_verify;
}

// Keys may come in any order, so the rules that join two of them are checked after the loop. Those
// refusals carry the position of the section as a whole, since no single key is at fault.
TlsSettings tls_settings(const YAML::Node& node, const std::filesystem::path& base) {
    TlsSettings tls;
    TlsReader reader{base, tls};
    for_each_key(node, "tls_server_config", tls_keys,
                 [&](const TlsKey& key, const YAML::Node& value) { key.read(value, reader); });
    if (!tls.cert_file.empty() && !tls.cert_pem.empty())
        refuse(node, "tls_server_config has both cert and cert_file");
    if (!tls.key_file.empty() && !tls.key_pem.empty())
        refuse(node, "tls_server_config has both key and key_file");
    if (tls.cert_file.empty() && tls.cert_pem.empty()) refuse(node, "tls_server_config has no cert_file");
    if (tls.key_file.empty() && tls.key_pem.empty()) refuse(node, "tls_server_config has no key_file");
    const bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca_pem.empty();
    if (needs_client_ca(tls.client_auth) && !has_ca)
        refuse(node, "client_auth_type " + std::string(auth_types[static_cast<int>(tls.client_auth)].name) +
                         " needs a client_ca_file");
    if (has_ca && tls.client_auth == ClientAuth::none)
        refuse(node,
               "a client_ca_file is given without a client_auth_type that verifies client certificates");
    // Defaults go in before the comparison, so that a single given bound is checked against the
    // other's default: min_version TLS13 alone gives 1.3 to 1.3, while max_version TLS11 alone
    // meets the default minimum of 1.2 and is refused.
    if (tls.min_version == 0) tls.min_version = TLS1_2_VERSION;
    if (tls.max_version == 0) tls.max_version = TLS1_3_VERSION;
    if (tls.max_version < tls.min_version) refuse(node, "max_version is below min_version");
    return tls;
}

// Checks the form only: "$2b$", two cost digits and "$" make 7 characters, and the 53 of salt and
// digest bring it to 60. The regex is static so that it is compiled once, not for each user.
bool is_bcrypt_hash(const std::string& hash) {
    static const std::regex bcrypt(R"(\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53})");
    return std::regex_match(hash, bcrypt);
}

std::map<std::string, std::string> users(const YAML::Node& node) {
    std::map<std::string, std::string> out;
    if (node.IsNull()) return out;
    if (!node.IsMap()) refuse(node, "basic_auth_users is not a mapping of user names to bcrypt hashes");
    for (auto entry = node.begin(); entry != node.end(); ++entry) {
        const std::string name = scalar(entry->first, "a user name");
        // Basic authentication sends "name:password" and the name ends at the first colon, so a
        // name that holds one could never match.
        if (name.empty() || name.find(':') != std::string::npos)
            refuse(entry->first, "user name " + in_quotes(name) + " is empty or holds a ':'");
        const std::string hash = scalar(entry->second, "a password hash");
        // The message names the user but not the value, so a plain password typed here by mistake
        // is not printed.
        if (!is_bcrypt_hash(hash))
            refuse(entry->second, "the password of " + in_quotes(name) + " is not a bcrypt hash");
        if (!out.emplace(name, hash).second)
            refuse(entry->first, "user " + in_quotes(name) + " is given twice");
    }
    return out;
}

// The headers the format lets a file set, and the values a browser takes for the two whose
// values are few.
struct HeaderRule {
    const char* name;
    const char* values;   // "a|b", or nullptr for any text
};
// The values must be written in lower case, since value_allowed lowers only the file's text. Names
// are matched by for_each_key with their case as it stands here.
constexpr HeaderRule header_rules[] = {
    {"Content-Security-Policy", nullptr},   {"X-Frame-Options", "deny|sameorigin"},
    {"X-Content-Type-Options", "nosniff"},  {"X-XSS-Protection", nullptr},
    {"Strict-Transport-Security", nullptr},
};

// Walks the rule's values from bar to bar, ignoring the case of the text. For "SAMEORIGIN" against
// "deny|sameorigin", the first piece is 0 to 4, "deny"; start moves to 5, find sees no further
// bar, so the piece runs to the end at 15 and matches. Without a match start becomes 16, past the
// size, and the loop ends.
bool value_allowed(const HeaderRule& rule, const std::string& value) {
    if (!rule.values) return true;
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string_view values = rule.values;
    for (size_t start = 0; start <= values.size();) {
        size_t bar = std::min(values.find('|', start), values.size());
        if (values.substr(start, bar - start) == lower) return true;
        start = bar + 1;
    }
    return false;
}

// The rows under http_server_config. The value of http2 changes nothing but must still be true or
// false, so that a typing mistake is reported.
struct ServerKey {
    const char* name;
    void (*read)(const YAML::Node&, WebConfig&);
};
constexpr ServerKey server_keys[] = {
    // HTTP/1.1 is what this server speaks: the key is taken, whatever it says.
    {"http2", [](const YAML::Node& n, WebConfig&) { boolean(n, "http2"); }},
    {"headers",
     [](const YAML::Node& n, WebConfig& config) {
         for_each_key(n, "headers", header_rules, [&](const HeaderRule& rule, const YAML::Node& value) {
             const std::string text = scalar(value, rule.name);
             // A carriage return or line feed would end the header early and let the rest pass as
             // another header. Taking the bytes as unsigned keeps those from 0x80 up, as in UTF-8
             // text, from counting as below 0x20.
             if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
                 refuse(value, std::string(rule.name) + " holds a control character");
             if (text.empty()) return;   // blank: not set
             if (!value_allowed(rule, text))
                 refuse(value,
                        std::string(rule.name) + " is " + in_quotes(text) + ", not one of " + rule.values);
             // The text is kept as the file spells it; the lower-case copy served only the
             // comparison.
             config.headers.emplace_back(rule.name, text);
         });
     }},
};

struct TopKey {
    const char* name;
    void (*read)(const YAML::Node&, const std::filesystem::path&, WebConfig&);
};
constexpr TopKey top_keys[] = {
    {"tls_server_config",
     [](const YAML::Node& n, const std::filesystem::path& base, WebConfig& config) {
         // A blank section leaves config.tls unset, which means no TLS, rather than being refused
         // for its missing certificate.
         if (!n.IsNull()) config.tls = tls_settings(n, base);
     }},
    {"basic_auth_users",
     [](const YAML::Node& n, const std::filesystem::path&, WebConfig& config) { config.users = users(n); }},
    {"http_server_config",
     [](const YAML::Node& n, const std::filesystem::path&, WebConfig& config) {
         for_each_key(n, "http_server_config", server_keys,
                      [&](const ServerKey& key, const YAML::Node& value) { key.read(value, config); });
     }},
    {"rate_limit",
     [](const YAML::Node& n, const std::filesystem::path&, WebConfig&) {
         if (!n.IsNull()) refuse(n, "rate_limit is not supported by wxtest-line (leave it out)");
     }},
};

// A file that stat cannot reach keeps the default size of -1, so its stamp differs even from that
// of an empty file, and its coming or going counts as a change. stat follows symbolic links, so
// pointing a link at another file shows as a new inode.
FileStamp stamp_of(const std::string& path) {
    FileStamp stamp;
    stamp.path = path;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        stamp.device = status.st_dev;
        stamp.inode = status.st_ino;
        stamp.size = status.st_size;
        stamp.changed = status.st_mtim;
    }
    return stamp;
}

}   // namespace

// The inode matters when a file is replaced by renaming another over it, as size and time could
// happen to agree. timespec has no comparison of its own, hence the two fields.
bool FileStamp::operator==(const FileStamp& other) const {
    return path == other.path && device == other.device && inode == other.inode && size == other.size &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

// The order is fixed, configuration first, so two lists can be compared element by element. PEM
// text given inline needs no stamp of its own: it changes with the configuration file.
std::vector<FileStamp> stamps_of(const std::string& config_path, const WebConfig& config) {
    std::vector<FileStamp> stamps{stamp_of(config_path)};
    if (config.tls)
        for (const std::string* file :
             {&config.tls->cert_file, &config.tls->key_file, &config.tls->client_ca_file})
            if (!file->empty()) stamps.push_back(stamp_of(*file));
    return stamps;
}

bool read_web_config(const std::string& path, WebConfig& out, std::string& reason) {
    std::ifstream file(path);
    if (!file) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    try {
        // An empty file loads as a null node, which is accepted and gives a configuration without
        // TLS, users or headers.
        YAML::Node root = YAML::Load(file);
        WebConfig config;
        if (!root.IsNull()) {
            if (!root.IsMap()) refuse(root, "the file is not a mapping of keys and values");
            for_each_key(root, "the file", top_keys,
                         [&](const TopKey& key, const YAML::Node& value) { key.read(value, base, config); });
        }
        // Filled in only once everything has been read, so on failure the caller's configuration
        // is untouched.
        out = std::move(config);
        return true;
    } catch (const Refusal& refusal) {
        reason = path + ":" + std::to_string(refusal.mark.line + 1) + ": " + refusal.what;
    } catch (const YAML::ParserException& error) {
        // ParserException derives from YAML::Exception, so its handler must come before the
        // general one. msg is the bare text; what() would add a position of its own.
        reason = path + ":" + std::to_string(error.mark.line + 1) + ": " + error.msg;
    } catch (const YAML::Exception& error) {
        reason = path + ": " + error.what();
    }
    return false;
}

}   // namespace line
