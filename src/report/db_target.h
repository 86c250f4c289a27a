// What --db names: a SQLite file, or a PostgreSQL server by its libpq connection URI.
// The URI goes to libpq as given; what is shown or stored of it never carries a password.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace report {

// True for "postgresql://..." and "postgres://...", the two schemes libpq takes as a URI,
// and for a libpq keyword/value string (a '=' before any '/': "dbname=results user=wx").
// Anything else is the path of a SQLite file.
bool is_server_target(std::string_view target);

// False and libpq's message (without the password it may quote) when libpq refuses the
// connection string as written.
bool server_target_parses(std::string_view target, std::string& why);

// The target as it may be shown or stored: a URI without the password of its user
// information ("postgresql://wx:secret@db/results" -> "postgresql://wx@db/results") and
// without a "password" query parameter. A file path comes back unchanged.
std::string redact_password(std::string_view target);

// The passwords a target carries, as written and percent-decoded, for scrubbing messages.
std::vector<std::string> target_passwords(std::string_view target);

// Overwrites, in a program's own argument list, each password that the value of a --db
// (`--db TARGET` or `--db=TARGET`) carries, as database clients do, so that the process
// list does not show it while the program runs. The program reads its own copy first.
void hide_db_passwords(int argc, char** argv);

// `text` with every occurrence of each secret replaced by "***".
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

}   // namespace report
