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
    // Every secret libpq knows, not the password alone: the client key's passphrase too.
    {"postgresql://wx@db/r?sslpassword=k3y&sslmode=require", "postgresql://wx@db/r?sslmode=require"},
    {"postgresql://wx:secret@db/r?sslpassword=k3y", "postgresql://wx@db/r"},
    {"postgresql://wx@db/r?sslpass%77ord=k3y&password=p", "postgresql://wx@db/r"},
    {"dbname=results user=wx password=S", "user=wx dbname=results"},   // in libpq's order
    {"dbname=results sslpassword='k 3y' user=wx", "user=wx dbname=results"},
    {"host=/x password=S sslpassword=T dbname=r", "dbname=r host=/x"},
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
    EXPECT_EQ(target_passwords("postgresql://wx:one@/r?sslpassword=two"),
              (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(target_passwords("dbname=r sslpassword=k3y password=p"),
              (std::vector<std::string>{"p", "k3y"}));
    EXPECT_EQ(scrub_secrets("nothing", {""}), "nothing");
}

struct HiddenCase {
    const char* argument;   // the one after the program's name
    const char* value;      // --db's value, or nullptr: the argument is --db=VALUE
    const char* shown;      // what the argument list shows of the value afterwards
};

// In the argument list each password is overwritten as it is written there: in a URI,
// percent-encoded; in a keyword/value string, inside its quotes with its backslashes.
const HiddenCase hidden_cases[] = {
    {"--db", "postgresql://wx:Sekr1t@db/results", "postgresql://wx:xxxxxx@db/results"},
    {"--db", "postgresql://wx@db/r?password=p%40ss", "postgresql://wx@db/r?password=xxxxxx"},
    {"--db=dbname=r password = S1 user=wx", nullptr, "--db=dbname=r password = xx user=wx"},
    {"--db", "host=/x password='a b' dbname=r", "host=/x password='xxx' dbname=r"},
    {"--db", "host=/x password='se\\'cr\\\\et' dbname=r", "host=/x password='xxxxxxxxxx' dbname=r"},
    {"--db", "password=a\\ b dbname=r", "password=xxxx dbname=r"},
    {"--db", "results.sqlite", "results.sqlite"},
    {"--db", "dbname=r sslpassword=k3y user=wx", "dbname=r sslpassword=xxx user=wx"},
    {"--db", "postgresql://wx@db/r?sslpassword=k3y", "postgresql://wx@db/r?sslpassword=xxx"},
};

TEST(DbTarget, PasswordsAreOverwrittenInTheArgumentListAsWritten) {
    for (const HiddenCase& c : hidden_cases) {
        SCOPED_TRACE(c.value ? c.value : c.argument);
        std::string program = "wxtest-batch", argument = c.argument, value = c.value ? c.value : "";
        std::vector<char*> argv{program.data(), argument.data()};
        if (c.value) argv.push_back(value.data());
        hide_db_passwords(int(argv.size()), argv.data());
        EXPECT_STREQ(argv.back(), c.shown);
    }
}

}   // namespace
}   // namespace report
