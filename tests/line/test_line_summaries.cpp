// The line's figures kept as the line goes, against both databases: after tests stored in
// an order other than the one they ran in (retests, interrupted and lost runs, several
// stations), the summaries and what the line page and the metrics read from them equal the
// documented queries over the rows; stations storing one serial at once number its tests
// 1..N; a counter the metrics read never goes down when an earlier test arrives late.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <random>
#include <thread>

#include "line/line_db.h"
#include "line/pages.h"
#include "report/results/backends.h"
#include "report/results/samples.h"
#include "report/results_db.h"

namespace line_test {
namespace {

using namespace report_test;
using Rows = std::vector<std::string>;
using V = report::UnitVerdict;

// A unit's test as a station ran it: a run of one or two sockets.
struct Tested {
    std::string serial;
    V verdict = V::Pass;
    std::string cause, message;   // a failed one's
};
struct RunOf {
    std::string station, product;
    report::Clock::time_point start;
    std::vector<Tested> units;
    bool lost = false;   // the station died before the units' ends: no verdict, no end
};

void store(const std::string& target, const RunOf& r) {
    auto sink = report::open_results_db(target);
    report::RunInfo run = sample_run(r.station, target);
    run.plan.product = r.product;
    run.start = r.start;
    sink->run_start(run);
    for (size_t i = 0; i < r.units.size(); ++i) {
        const Tested& t = r.units[i];
        report::UnitRecord unit{static_cast<uint16_t>(0x300 + 0x10 * i),
                                "02:00:5E:AB:00:0" + std::to_string(i), "word", t.serial};
        sink->adapter(unit);
        report::StepRecord step = sample_step(1);
        step.seq = static_cast<uint32_t>(i + 1);
        if (t.verdict == V::Fail) {
            step.verdict = report::Verdict::Fail;
            step.cause = t.cause;
            step.message = t.message;
        }
        sink->step(unit, step);
        if (r.lost) continue;
        unit.verdict = t.verdict;
        unit.cause = t.cause;
        sink->unit_end(unit);
    }
    bool interrupted = false;
    for (const Tested& t : r.units) interrupted |= t.verdict == V::Interrupted;
    if (!r.lost) sink->run_end(sample_end(interrupted));
    ASSERT_TRUE(sink->ok()) << sink->error();
}

// Random runs of the last 20 hours at three stations, of two products and a few serials
// (some without one), each with distinct seconds so that no two start at once.
std::vector<RunOf> random_runs(std::mt19937& random, int count, report::Clock::time_point now) {
    const char* stations[] = {"st-1", "st-2", "st-3"};
    const char* products[] = {"P16", "P8"};
    const char* serials[] = {"A", "B", "C", "D", "E", "F", ""};
    const std::pair<const char*, const char*> failures[] = {{"identity.eeprom", "EEPROM ERR"},
                                                            {"loopback.status", "STS ERR:4201"},
                                                            {"loopback.data", "DATA ERR"}};
    std::vector<int> seconds(static_cast<size_t>(count));
    std::uniform_int_distribution<int> second(60, 20 * 3600);
    for (int& s : seconds) s = second(random);
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    std::vector<RunOf> out;
    for (int s : seconds) {
        RunOf run{stations[random() % 3],
                  products[random() % 2],
                  now - std::chrono::seconds(s),
                  {},
                  random() % 8 == 0};
        const size_t units = 1 + random() % 2;
        const size_t first = random() % std::size(serials);
        for (size_t u = 0; u < units; ++u) {
            Tested t{serials[(first + u) % std::size(serials)], V::Pass, "", ""};
            const unsigned roll = random() % 10;
            t.verdict = roll < 4 ? V::Pass : roll < 5 ? V::Marginal : roll < 9 ? V::Fail : V::Interrupted;
            if (t.verdict == V::Fail) std::tie(t.cause, t.message) = failures[random() % std::size(failures)];
            run.units.push_back(t);
        }
        out.push_back(run);
    }
    std::shuffle(out.begin(), out.end(), random);   // forwarded in an order of their own
    return out;
}

// The documented yield query's units, each with its retest number and its later tests,
// counted per station over the hours since `since` instead of per hour.
std::string documented_tests_per_station(const std::string& since) {
    const std::string query = documented_queries()[yields];
    const std::string tested = query.substr(0, query.find("\nSELECT station, product, hour"));
    return tested + R"SQL(
SELECT station, SUM(CASE WHEN retest = 0 THEN 1 ELSE 0 END),
       SUM(CASE WHEN retest = 0 AND verdict <> 'fail' THEN 1 ELSE 0 END),
       SUM(CASE WHEN later = 0 THEN 1 ELSE 0 END),
       SUM(CASE WHEN later = 0 AND verdict <> 'fail' THEN 1 ELSE 0 END)
  FROM tested WHERE hour >= ')SQL" +
           since + "' GROUP BY station ORDER BY station";
}

// Each unit's retest number as the documented yield query counts it.
constexpr const char* documented_retests = R"SQL(
SELECT u.id, u.retest, CASE WHEN u.serial = '' THEN 0 ELSE
       (SELECT COUNT(*) FROM units e JOIN runs er ON er.id = e.run_id
         WHERE e.serial = u.serial AND e.product = u.product AND e.verdict IN ('pass', 'marginal', 'fail')
           AND (er.started_at < r.started_at OR (er.started_at = r.started_at AND er.uuid < r.uuid))) END
  FROM units u JOIN runs r ON r.id = u.run_id ORDER BY u.id
)SQL";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class Summaries : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { backend_ = make_backend(GetParam()); }
    Rows rows(const std::string& target, const std::string& sql) { return backend_->rows(target, sql); }
    std::unique_ptr<Backend> backend_;
};

TEST_P(Summaries, EqualTheDocumentedQueriesAfterRunsForwardedOutOfOrder) {
    const std::string target = backend_->fresh_target();
    std::mt19937 random(20270105);
    const report::Clock::time_point now = report::Clock::now();
    for (const RunOf& run : random_runs(random, 60, now)) ASSERT_NO_FATAL_FAILURE(store(target, run));

    // Every unit's stored retest number is the one the rows give, late tests renumbered.
    for (const std::string& row : rows(target, documented_retests)) {
        const size_t second = row.find('|') + 1, third = row.find('|', second) + 1;
        EXPECT_EQ(row.substr(second, third - 1 - second), row.substr(third))
            << "unit|stored|counted: " << row;
    }
    const std::vector<std::string> queries = documented_queries();
    const Rows yields = without_trailing_zeros(rows(target, queries[DocumentedQuery::yields]));
    EXPECT_GT(yields.size(), 5u);
    EXPECT_EQ(without_trailing_zeros(rows(target, queries[yields_from_summaries])), yields);

    // The line page's figures over its 24 hours, per station, from the summaries.
    line::LineDb db(line::Settings{target});
    line::LineSnapshot snapshot;
    ASSERT_FALSE(db.line(snapshot));
    const std::string since = report::rfc3339_utc(line::first_hour_shown(snapshot.now)).substr(0, 13);
    Rows page;
    for (const line::Station& station : snapshot.stations) {
        std::vector<const line::HourCount*> hours;
        for (const line::HourCount& hour : snapshot.hours)
            if (hour.station == station.name) hours.push_back(&hour);
        const line::Yield y = line::yield_of(hours);
        page.push_back(station.name + "|" + std::to_string(y.first_tested) + "|" +
                       std::to_string(y.first_passed) + "|" + std::to_string(y.final_tested) + "|" +
                       std::to_string(y.final_passed));
    }
    EXPECT_EQ(page, rows(target, documented_tests_per_station(since)));

    // Its failed units by cause, with their latest message: the documented Pareto over its hours.
    Rows pareto;
    for (const line::FailureCount& f : snapshot.failures)
        pareto.push_back(f.product + "|" + f.cause + "|" + std::to_string(f.count) + "|" + f.example);
    EXPECT_FALSE(pareto.empty());
    EXPECT_EQ(pareto,
              rows(target, replaced(queries[causes_today], "CAST(CURRENT_DATE AS TEXT)", "'" + since + "'")));

    // The metrics' counts: every verdict and cause as stored, the first tests at least the
    // rows' (a first test stored after a later one counts twice).
    line::LineCounts counts;
    ASSERT_FALSE(db.counts(counts));
    auto listed = [](const std::vector<line::UnitCount>& read) {
        Rows out;
        for (const line::UnitCount& c : read)
            out.push_back(c.station + "|" + c.product + "|" + c.label + "|" + std::to_string(c.count));
        return out;
    };
    EXPECT_EQ(listed(counts.units),
              rows(target,
                   "SELECT s.name, u.product, u.verdict, COUNT(*) FROM units u JOIN runs r ON r.id = "
                   "u.run_id JOIN stations s ON s.id = r.station_id WHERE u.verdict IN ('pass', "
                   "'marginal', 'fail') GROUP BY s.name, u.product, u.verdict ORDER BY 1, 2, 3"));
    EXPECT_EQ(listed(counts.causes),
              rows(target,
                   "SELECT s.name, u.product, u.cause, COUNT(*) FROM units u JOIN runs r ON r.id = "
                   "u.run_id JOIN stations s ON s.id = r.station_id WHERE u.verdict = 'fail' "
                   "GROUP BY s.name, u.product, u.cause ORDER BY 1, 2, 3"));
    int64_t first_tests = 0, counted_first = 0;
    for (const line::UnitCount& c : counts.first_tests) first_tests += c.count;
    for (const std::string& row : yields)
        counted_first += std::stoll(row.substr(row.find('|', row.find('|', row.find('|') + 1) + 1) + 1));
    EXPECT_GE(first_tests, counted_first);
}

// Eight stations store a test of one serial at once, each run started at its own time: the
// tests are numbered 0..7 by their runs' start, each number once. Every other station ends
// its unit through a sink opened again, as a forward started again after an outage does,
// which names the unit again in the transaction of its end.
TEST_P(Summaries, OneSerialFromEightStationsAtOnceIsNumberedWithoutGaps) {
    const std::string target = backend_->fresh_target();
    constexpr int stations = 8;
    std::mt19937 random(8);
    std::vector<int> order(stations);
    for (int i = 0; i < stations; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), random);
    const report::Clock::time_point now = report::Clock::now();
    // Each station's sink opened first, so that the ends meet at the barrier.
    std::vector<std::unique_ptr<report::ReportSink>> sinks;
    for (int i = 0; i < stations; ++i) {
        sinks.push_back(report::open_results_db(target));
        report::RunInfo run = sample_run("st-" + std::to_string(i), target);
        run.plan.product = "P16";
        run.start = now - std::chrono::minutes(10 * order[static_cast<size_t>(i)]);
        run.uuid = report::new_run_uuid();
        sinks.back()->run_start(run);
        sinks.back()->adapter(sample_adapter("SN-SAME"));
        ASSERT_TRUE(sinks.back()->ok()) << sinks.back()->error();
        if (i % 2 == 1) {
            sinks.back() = report::open_results_db(target);
            sinks.back()->run_start(run);
        }
    }
    std::barrier ready(stations);
    std::vector<std::thread> threads;
    for (int i = 0; i < stations; ++i)
        threads.emplace_back([&, i] {
            report::UnitRecord unit = sample_adapter("SN-SAME");
            unit.verdict = i % 3 == 0 ? V::Fail : V::Pass;
            ready.arrive_and_wait();
            sinks[static_cast<size_t>(i)]->unit_end(unit);
            sinks[static_cast<size_t>(i)]->run_end(sample_end());
        });
    for (std::thread& thread : threads) thread.join();
    for (const auto& sink : sinks) ASSERT_TRUE(sink->ok()) << sink->error();
    Rows expected;
    for (int i = 0; i < stations; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(
        rows(target, "SELECT u.retest FROM units u JOIN runs r ON r.id = u.run_id ORDER BY r.started_at"),
        expected);
    EXPECT_EQ(without_trailing_zeros(rows(target, documented_queries()[yields_from_summaries])),
              without_trailing_zeros(rows(target, documented_queries()[yields])));
}

// A serial tested at st-1, then an earlier test of it arrives from st-2: st-1's test is no
// longer its first in the yields, while the counters, read again as after a restart of the
// server, keep it and count the late one too.
TEST_P(Summaries, CountersNeverGoDownWhenAnEarlierTestArrivesLate) {
    const std::string target = backend_->fresh_target();
    const report::Clock::time_point now = report::Clock::now();
    ASSERT_NO_FATAL_FAILURE(
        store(target, {"st-1", "P16", now - std::chrono::minutes(5), {{"SN-1", V::Pass, "", ""}}}));
    auto counted = [&] {
        line::LineDb db(line::Settings{target});
        line::LineCounts counts;
        EXPECT_FALSE(db.counts(counts));
        line::MetricsFigures figures;
        line::take_read(figures, counts);
        return line::metrics_text(figures);
    };
    const std::string before = counted();
    const std::string first_pass =
        "wxtest_first_tests_total{station=\"st-1\",product=\"P16\",verdict=\"pass\"} 1\n";
    EXPECT_NE(before.find(first_pass), std::string::npos) << before;
    ASSERT_NO_FATAL_FAILURE(store(target, {"st-2",
                                           "P16",
                                           now - std::chrono::minutes(50),
                                           {{"SN-1", V::Fail, "identity.eeprom", "EEPROM ERR"}}}));
    const std::string after = counted();
    for (const std::string& sample :
         {first_pass,
          std::string("wxtest_first_tests_total{station=\"st-2\",product=\"P16\",verdict=\"fail\"} 1\n"),
          std::string("wxtest_units_total{station=\"st-1\",product=\"P16\",verdict=\"pass\"} 1\n"),
          std::string(
              "wxtest_unit_failures_total{station=\"st-2\",product=\"P16\",cause=\"identity.eeprom\"} 1\n")})
        EXPECT_NE(after.find(sample), std::string::npos) << sample << after;
    EXPECT_EQ(rows(target,
                   "SELECT u.serial, u.retest FROM units u JOIN runs r ON r.id = u.run_id ORDER BY "
                   "r.started_at"),
              (Rows{"SN-1|0", "SN-1|1"}));
    EXPECT_EQ(rows(target,
                   "SELECT s.name, h.first_tests, h.final_tests FROM hourly_units h JOIN stations s ON "
                   "s.id = h.station_id ORDER BY s.name"),
              (Rows{"st-1|0|1", "st-2|1|0"}));

    // The MAC was given in upper case: kept in lower case, found however it is typed.
    EXPECT_EQ(rows(target, "SELECT DISTINCT mac FROM units"), Rows{"02:00:5e:ab:00:00"});
    for (const char* typed : {"02:00:5E:AB:00:00", "02:00:5e:ab:00:00", "02:00:5e:AB:00:00"}) {
        line::LineDb db(line::Settings{target});
        std::vector<line::Unit> units;
        ASSERT_FALSE(db.unit_history(typed, units));
        ASSERT_EQ(units.size(), 2u) << typed;
        EXPECT_EQ(units[0].retest, 0);
        EXPECT_EQ(units[1].retest, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Summaries, ::testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}   // namespace
}   // namespace line_test
