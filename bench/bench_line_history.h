// A line's history in a results database, for bench_line_view: two runs stored by
// wxtest-batch (8 cards each, the two shipped plans, two of the 16-bit cards failing), then
// copied in SQL until a size is reached, each copy a run of its own (its rows renumbered, a
// UUID of its own, one of 12 stations, every tenth copy a retest of the serials before it),
// one run every 83 s back from now: the last 24 hours hold the same runs at any size of 10^5
// steps or more, and a larger database has more days behind them. What the line keeps as it
// goes (the summaries, the units' retest numbers) is then counted from the rows as the
// schema's migration counts it. Then the line view's requests made through the server's own
// code on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct LineRequests {
    double page_ns = 0;      // /: the line read, the page rendered
    double figures_ns = 0;   // /figures.json: the same read, the figures rendered
    double metrics_ns = 0;   // the counts /metrics shows, read as its snapshot reads them, rendered
    size_t page_bytes = 0, units_shown = 0;
    bool good = true;   // every request answered
};

class LineHistory {
public:
    // `target`: a SQLite file or a PostgreSQL URI with its password; `name` for messages.
    LineHistory(std::string name, std::string target);
    ~LineHistory();
    LineHistory(const LineHistory&) = delete;
    LineHistory& operator=(const LineHistory&) = delete;
    // The two base runs by wxtest-batch, through a spool in `spool`, then the connection the
    // copies are made on; false (with the reason on standard error) when either fails.
    bool start(const std::string& spool);
    // Copies of the base runs until the database holds at least `steps` steps.
    bool grow_to(int64_t steps);
    int64_t count(const std::string& table);
    // Each request `requests` times, the median of each.
    LineRequests measure(int requests);

private:
    struct Database;
    std::unique_ptr<Database> db_;
    std::string name_, target_;
    int64_t copies_ = 0;
};
