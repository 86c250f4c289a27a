#include "report/db_target.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace report {
namespace {

// Neither scheme is a prefix of the other, so their order does not matter.
constexpr std::array<std::string_view, 2> server_schemes = {"postgresql://", "postgres://"};

std::optional<size_t> scheme_length(std::string_view target) {
    for (std::string_view scheme : server_schemes)
        if (target.starts_with(scheme)) return scheme.size();
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as libpq does it; a malformed escape is kept as written.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "%41" i is 0 and 2 < 3 holds, while a trailing
        // "%4" is copied as it stands. "p%40ss" gives 4 * 16 + 0 = 64, so "p@ss".
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Where the parts of a URI lie, found the way libpq reads them: the user information
// runs to the first '@' that comes before any '/', the query starts at the first '?'
// after the authority.
struct UriParts {
    // Offsets count from the start of the whole URI, scheme included.
    size_t userinfo_begin = 0, userinfo_end = 0;   // end: the '@'; equal to begin: none
    size_t password_colon = std::string_view::npos;
    size_t query_begin = std::string_view::npos;   // the character after '?'
};

UriParts uri_parts(std::string_view uri, size_t after_scheme) {
    UriParts parts;
    parts.userinfo_begin = parts.userinfo_end = after_scheme;
    size_t at_or_slash = uri.find_first_of("@/", after_scheme);
    if (at_or_slash != std::string_view::npos && uri[at_or_slash] == '@') {
        parts.userinfo_end = at_or_slash;
        size_t colon = uri.find(':', after_scheme);
        // With no colon, npos is larger than any position and the test fails; a colon past the '@'
        // belongs to the host's port and fails it too.
        if (colon < at_or_slash) parts.password_colon = colon;
    }
    // Starting at the '@' keeps a '?' inside the password from being taken for the start of the
    // query.
    size_t question = uri.find('?', parts.userinfo_end);
    if (question != std::string_view::npos) parts.query_begin = question + 1;
    return parts;
}

struct QueryParameter {
    size_t begin, end;        // the whole "key=value", without its '&'
    std::string key;          // decoded
    // A view into the URI, which must outlive it.
    std::string_view value;   // as written
};

std::vector<QueryParameter> query_parameters(std::string_view uri, size_t query_begin) {
    std::vector<QueryParameter> out;
    if (query_begin == std::string_view::npos) return out;
    size_t begin = query_begin;
    // The <= lets an empty last item through: "a=1&" yields "a=1" and "". After the last item
    // begin is size + 1, which ends the loop.
    while (begin <= uri.size()) {
        size_t end = uri.find('&', begin);
        if (end == std::string_view::npos) end = uri.size();
        std::string_view item = uri.substr(begin, end - begin);
        size_t equals = item.find('=');
        std::string_view key = item.substr(0, equals);
        std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        out.push_back({begin, end, percent_decoded(key), value});
        begin = end + 1;
    }
    return out;
}

// The keywords whose values libpq itself never shows (those it marks "*"): password,
// sslpassword, and any secret a later libpq adds.
bool is_secret_keyword(std::string_view key) {
    static const std::vector<std::string> secrets = [] {
        std::vector<std::string> out{"password", "sslpassword"};
        if (PQconninfoOption* options = PQconninfoParse("", nullptr)) {
            for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
                if (o->dispchar != nullptr && o->dispchar[0] == '*' &&
                    std::find(out.begin(), out.end(), o->keyword) == out.end())
                    out.emplace_back(o->keyword);
            PQconninfoFree(options);
        }
        return out;
    }();
    return std::find(secrets.begin(), secrets.end(), key) != secrets.end();
}

}   // namespace

// A libpq keyword/value string ("dbname=results user=wx"): a '=' before any '/'.
bool is_keyword_value(std::string_view target) {
    // A URI has the slashes of its scheme before any '=', so it does not pass here. A file path
    // with '=' in it passes unless a '/' comes first: "./a=b" is a path, "a=b" is not.
    const size_t equals = target.find('=');
    return equals != std::string_view::npos && target.substr(0, equals).find('/') == std::string_view::npos;
}

// What libpq reads of a connection string; null and its message when it refuses it.
struct ParsedOptions {
    // Owned here and freed once, so the struct is passed by reference; a copy would free the same
    // array again.
    PQconninfoOption* options = nullptr;
    ~ParsedOptions() { PQconninfoFree(options); }
};

bool parse_conninfo(std::string_view target, ParsedOptions& parsed, std::string& why) {
    char* message = nullptr;
    parsed.options = PQconninfoParse(std::string(target).c_str(), &message);
    if (parsed.options != nullptr) return true;
    // libpq leaves the message null when it could not allocate one.
    why = message != nullptr ? message : "out of memory";
    PQfreemem(message);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return false;
}

// The password values of a keyword/value string as they are written there, read the way
// libpq reads the string (blanks around '=', a value in single quotes or bare, a backslash
// taking the next character as it is): what the argument list shows of each.
std::vector<std::string_view> written_keyword_passwords(std::string_view text) {
    std::vector<std::string_view> out;
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    size_t at = 0;
    const auto skip_blanks = [&] {
        while (at < text.size() && blank(text[at])) ++at;
    };
    for (;;) {
        skip_blanks();
        if (at >= text.size()) return out;
        const size_t key_begin = at;
        while (at < text.size() && text[at] != '=' && !blank(text[at])) ++at;
        const std::string_view key = text.substr(key_begin, at - key_begin);
        skip_blanks();
        if (at >= text.size() || text[at] != '=') return out;   // libpq refuses it
        ++at;
        skip_blanks();
        const bool quoted = at < text.size() && text[at] == '\'';
        if (quoted) ++at;
        const size_t value_begin = at;
        while (at < text.size() && (quoted ? text[at] != '\'' : !blank(text[at])))
            at += text[at] == '\\' && at + 1 < text.size() ? 2 : 1;
        if (is_secret_keyword(key) && at > value_begin)
            out.push_back(text.substr(value_begin, at - value_begin));
        if (quoted && at < text.size()) ++at;
    }
}

// A keyword/value string again, without its password: each value quoted as libpq reads it.
std::string keyword_value_without_password(std::string_view target) {
    ParsedOptions parsed;
    std::string why;
    if (!parse_conninfo(target, parsed, why)) return "(a connection string libpq refuses)";
    std::string out;
    for (const PQconninfoOption* o = parsed.options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || is_secret_keyword(o->keyword)) continue;
        std::string value;
        for (const char* c = o->val; *c != '\0'; ++c) {
            if (*c == '\'' || *c == '\\') value += '\\';
            value += *c;
        }
        const bool plain = !value.empty() && value.find_first_of(" \t'\\") == std::string::npos;
        out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + (plain ? value : "'" + value + "'");
    }
    return out;
}

bool is_server_target(std::string_view target) {
    return scheme_length(target).has_value() || is_keyword_value(target);
}

bool server_target_parses(std::string_view target, std::string& why) {
    ParsedOptions parsed;
    if (parse_conninfo(target, parsed, why)) return true;
    // libpq's message about a URI quotes the whole URI.
    why = scrub_secrets(why, target_passwords(target));
    return false;
}

std::string redact_password(std::string_view target) {
    std::optional<size_t> scheme = scheme_length(target);
    if (!scheme)
        return is_keyword_value(target) ? keyword_value_without_password(target) : std::string(target);
    UriParts parts = uri_parts(target, *scheme);
    std::string out(target.substr(
        0, parts.password_colon == std::string_view::npos ? parts.userinfo_end : parts.password_colon));
    size_t rest = parts.userinfo_end;
    if (parts.query_begin == std::string_view::npos) {
        out += target.substr(rest);
        return out;
    }
    out += target.substr(rest, parts.query_begin - rest);
    bool first = true;
    for (const QueryParameter& parameter : query_parameters(target, parts.query_begin)) {
        if (is_secret_keyword(parameter.key)) continue;
        if (!first) out += '&';
        out += target.substr(parameter.begin, parameter.end - parameter.begin);
        first = false;
    }
    if (first) out.pop_back();   // no parameter left: no '?' either
    return out;
}

std::vector<std::string> target_passwords(std::string_view target) {
    std::vector<std::string> out;
    auto add = [&out](std::string_view written) {
        if (written.empty()) return;
        out.emplace_back(written);
        std::string decoded = percent_decoded(written);
        if (decoded != written) out.push_back(decoded);
    };
    if (is_keyword_value(target)) {
        ParsedOptions parsed;
        std::string why;
        if (parse_conninfo(target, parsed, why))
            for (const PQconninfoOption* o = parsed.options; o->keyword != nullptr; ++o)
                if (o->val != nullptr && is_secret_keyword(o->keyword)) out.emplace_back(o->val);
        // As written too, where quotes or backslashes make it differ from its value.
        for (std::string_view written : written_keyword_passwords(target))
            if (std::find(out.begin(), out.end(), written) == out.end()) out.emplace_back(written);
        return out;
    }
    std::optional<size_t> scheme = scheme_length(target);
    if (!scheme) return out;
    UriParts parts = uri_parts(target, *scheme);
    if (parts.password_colon != std::string_view::npos)
        add(target.substr(parts.password_colon + 1, parts.userinfo_end - parts.password_colon - 1));
    for (const QueryParameter& parameter : query_parameters(target, parts.query_begin))
        if (is_secret_keyword(parameter.key)) add(parameter.value);
    return out;
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        // An empty secret would be found at every position, and the loop below would insert stars
        // without end.
        if (secret.empty()) continue;
        // The search goes on after the three stars just written, so a secret such as "*" does not
        // match its own replacement.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

void hide_db_passwords(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Points into argv itself, so the overwriting below changes the argument list in place and
        // must keep its length.
        char* value = nullptr;
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) value = argv[i + 1];
        else if (std::strncmp(argv[i], "--db=", 5) == 0) value = argv[i] + 5;
        if (value == nullptr) continue;
        // The passwords are copies taken before the first overwrite, so wiping one leaves the
        // others intact to search for. A decoded form that does not occur in the argument is just
        // not found. Text equal to the password is overwritten wherever it stands in the value, a
        // user name included.
        for (const std::string& password : target_passwords(value))
            for (char* at = std::strstr(value, password.c_str()); at != nullptr && !password.empty();
                 at = std::strstr(at + password.size(), password.c_str()))
                std::memset(at, 'x', password.size());
    }
}

}   // namespace report
