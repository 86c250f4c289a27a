// A unit's history: its earlier tests for a product that reached a verdict. From the
// line's database when it answers; otherwise from the history this station keeps itself
// (a small SQLite file in its state directory: the spool forgets the runs it forwarded).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace report::db {
class Connection;
}

namespace station {

struct UnitHistory {
    enum class Source { Line, Station, Unknown } source = Source::Unknown;
    uint32_t failed = 0;   // tests that failed
    uint32_t passed = 0;   // tests that passed (marginal ones too)
};
// "history: the line's database", "history: this station's", "history unknown".
std::string history_source_text(UnitHistory::Source source);

class HistoryStore {
public:
    // `own` the station's history file ("" for none); `db` the line's database ("" for none).
    HistoryStore(std::string own, std::string db);
    ~HistoryStore();

    UnitHistory lookup(const std::string& serial, const std::string& product);
    // The two halves of lookup(): the line's database `db` (on a connection of its own, so
    // another thread may ask it; none when it does not answer within its deadline), and
    // the station's own history.
    static std::optional<UnitHistory> line_history(const std::string& db, const std::string& serial,
                                                   const std::string& product);
    UnitHistory own_history(const std::string& serial, const std::string& product);
    const std::string& db() const { return db_; }
    // A unit's test that reached a verdict ("pass", "marginal", "fail"), kept in the
    // station's own history.
    void record(const std::string& serial, const std::string& product, const std::string& verdict);
    const std::string& own_error() const { return own_error_; }

private:
    bool open_own();
    std::string own_path_, db_;
    std::unique_ptr<report::db::Connection> own_;
    std::string own_error_;
};

// The station's own history file: $XDG_STATE_HOME/wxtest/station-history.sqlite, else
// ~/.local/state/wxtest/station-history.sqlite.
std::string default_history_path();

}   // namespace station
