// The two databases the results sink writes, behind one face, so that every test of what
// is stored runs against both.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "report/results/support.h"

namespace report_test {

class Backend {
public:
    virtual ~Backend() = default;
    // A target no run has written to yet.
    virtual std::string fresh_target() = 0;
    // Rows of `sql` read back through the database's own command-line tool.
    virtual std::vector<std::string> rows(const std::string& target, const std::string& sql) = 0;
    // The environment a writer process needs to reach the database.
    virtual Environment writer_environment() const { return {}; }
};

class SqliteBackend final : public Backend {
public:
    std::string fresh_target() override {
        return dir_.file("results" + std::to_string(++files_) + ".sqlite");
    }
    std::vector<std::string> rows(const std::string& target, const std::string& sql) override {
        return sqlite_rows(target, sql);
    }

private:
    TempDir dir_;
    int files_ = 0;
};

class PostgresBackend final : public Backend {
public:
    std::string fresh_target() override {
        PostgresServer& server = PostgresServer::instance();
        std::string database = server.new_database();
        std::string target = server.uri(database, PostgresServer::password);
        databases_[target] = database;
        return target;
    }
    std::vector<std::string> rows(const std::string& target, const std::string& sql) override {
        return PostgresServer::instance().rows(databases_.at(target), sql);
    }

private:
    std::map<std::string, std::string> databases_;
};

inline std::unique_ptr<Backend> make_backend(const std::string& name) {
    if (name == "sqlite") return std::make_unique<SqliteBackend>();
    return std::make_unique<PostgresBackend>();
}

}   // namespace report_test
