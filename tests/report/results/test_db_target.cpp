// What --db names, and what of it may be shown or stored.
#include <gtest/gtest.h>

#include "report/db_target.h"

namespace report {
namespace {

struct RedactCase {
    const char* target;
    const char* shown;
};

constexpr RedactCase redact_cases[] = {
    {"postgresql://wx:secret@db.line/results", "postgresql://wx@db.line/results"},
    {"postgres://wx:p%40ss@/results?host=/run/postgresql", "postgres://wx@/results?host=/run/postgresql"},
    {"postgresql://wx@/results?host=/x&password=abc", "postgresql://wx@/results?host=/x"},
    {"postgresql://wx@/results?password=abc&sslmode=disable", "postgresql://wx@/results?sslmode=disable"},
    {"postgresql://wx@/results?password=abc", "postgresql://wx@/results"},
    {"postgresql://wx@db/results?pass%77ord=x&a=1", "postgresql://wx@db/results?a=1"},
    {"postgresql://wx:s@cret@db/r",
     "postgresql://wx@cret@db/r"},   // libpq's user information ends at the first '@'
    {"postgresql://db.line:5433/results", "postgresql://db.line:5433/results"},
    {"postgresql://[::1]:5432/results?host=h", "postgresql://[::1]:5432/results?host=h"},
    {"postgresql://wx@db/results", "postgresql://wx@db/results"},
    {"results.sqlite", "results.sqlite"},
    {"/tmp/a:b@c/results.sqlite", "/tmp/a:b@c/results.sqlite"},
    {"mysql://u:p@h/d", "mysql://u:p@h/d"},   // not a server target: a file of that name
};

TEST(DbTarget, RedactsEveryPasswordAndKeepsTheRest) {
    for (const RedactCase& c : redact_cases) EXPECT_EQ(redact_password(c.target), c.shown) << c.target;
}

TEST(DbTarget, ServerTargetsAreTheTwoLibpqSchemes) {
    EXPECT_TRUE(is_server_target("postgresql://x"));
    EXPECT_TRUE(is_server_target("postgres://x"));
    EXPECT_FALSE(is_server_target("postgresql:/x"));
    EXPECT_FALSE(is_server_target("Postgres.sqlite"));
    EXPECT_FALSE(is_server_target(""));
}

TEST(DbTarget, PasswordsAsWrittenAndDecodedAreScrubbed) {
    std::vector<std::string> secrets = target_passwords("postgresql://wx:p%40ss@/r?host=/x&password=two");
    EXPECT_EQ(secrets, (std::vector<std::string>{"p%40ss", "p@ss", "two"}));
    EXPECT_EQ(scrub_secrets("bad p@ss and two, twotwo", secrets), "bad *** and ***, ******");
    EXPECT_TRUE(target_passwords("results.sqlite").empty());
    EXPECT_EQ(scrub_secrets("nothing", {""}), "nothing");
}

}   // namespace
}   // namespace report
