// Advanced runs one after the other from the main menu, on a bench whose bus is as slow as
// an ISA card's: each run's panel counts the frames it sent, whatever the run before left.
// The end of a run masks the chip and puts the interrupt vector back while a completion
// may just have raised the adapter's line; a request that outlived the handler must not
// keep the next run from being served.
#include <gtest/gtest.h>

#include <string>

#include "app/entry.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/test_devices.h"
#include "support/ui_test_support.h"

namespace {

// Programming the chip at a run's start takes two waits of 100 ms.
constexpr uint32_t programming_ms = 200;

bool result_lines_shown(const HeadlessConsole& c) { return shows_at(c, 4, 9, "RX Perf"); }

// The n-th time the throughput lines come up over the panel.
struct NthResult {
    int wanted;
    int seen = 0;
    bool shown = false;
    bool operator()(const HeadlessConsole& c) {
        const bool now = result_lines_shown(c);
        if (now && !shown) ++seen;
        shown = now;
        return now && seen == wanted;
    }
};

// The panel's TX Count and RX Count cells of the first adapter column.
std::string tx_count(const Snapshot& shot) { return shot.cols(9, 18, 25); }
std::string rx_count(const Snapshot& shot) { return shot.cols(11, 18, 25); }

// What the second run showed: its panel's TX Count and RX Count when its throughput lines
// came up, and the completions it counted.
struct SecondRun {
    bool first_shown = false;
    bool second_shown = false;
    std::string first_tx;
    std::string tx;
    std::string rx;
    uint32_t completions = 0;
    bool keys_as_planned = false;
};

// wxtest with short frames, two advanced runs from the main menu in "100M Full Duplex":
// the first stopped after first_run_ms, the second after 50 ms, each result closed; then
// the main menu left.
SecondRun run_twice(const std::string& wxtest_sim, uint32_t first_run_ms) {
    TempDir dir;
    SimBench bench(wxtest_sim);
    HeadlessConsole con;
    ScreenProbe first(bench.pc, con, NthResult{1});
    ScreenProbe second(bench.pc, con, NthResult{2});

    con.key(' ');   // past the warning
    for (uint32_t run_ms : {first_run_ms, uint32_t{50}}) {
        con.keys({PC_DOWN, PC_DOWN, PC_ENTER, PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER});
        con.key_after_ms(PC_ESC, programming_ms + run_ms);
        con.key_after_ms(' ', 5);
        con.keys({PC_UP, PC_UP});   // the menu keeps its choice: back to its first item
    }
    con.key(PC_ESC);
    const char* argv[] = {"wxtest", "-L60", "-E60"};
    SecondRun run;
    run.keys_as_planned = program_main(3, argv) == 0 && con.keys_left() == 0 && !con.ran_out_of_keys();
    run.first_shown = first.shot.has_value();
    run.second_shown = second.shot.has_value();
    if (run.first_shown) run.first_tx = tx_count(*first.shot);
    if (run.second_shown) {
        run.tx = tx_count(*second.shot);
        run.rx = rx_count(*second.shot);
    }
    run.completions = run_counters.tx_done_count;
    return run;
}

// The first run's end comes at every phase of a frame's time: 60-byte frames keep the
// transmitter busy, and the first runs' lengths step by a millisecond, which is no whole
// number of frame times. Each bus puts some of those ends in the moment the run masks the
// chip while a completion raises the adapter's line.
struct RepeatCase {
    const char* bench;
    uint32_t first_ms;
    uint32_t last_ms;
};

const RepeatCase repeat_cases[] = {
    {"bus=200", 1, 30},
    {"bus=250", 81, 110},
};

TEST(RepeatedRuns, TheSecondAdvancedRunFromTheMenuSendsFrames) {
    for (const RepeatCase& c : repeat_cases) {
        std::string silent;
        for (uint32_t ms = c.first_ms; ms <= c.last_ms; ++ms) {
            SCOPED_TRACE(std::string(c.bench) + ", first run " + std::to_string(ms) + " ms");
            const SecondRun run = run_twice(c.bench, ms);
            ASSERT_TRUE(run.keys_as_planned);
            ASSERT_TRUE(run.first_shown && run.second_shown);
            EXPECT_NE(run.first_tx, "00000000");
            if (run.tx == "00000000" || run.rx == "00000000" || run.completions < 100)
                silent += " " + std::to_string(ms);
        }
        EXPECT_EQ(silent, "") << c.bench << ": the second run sent nothing after a first run of (ms)"
                              << silent;
    }
}

}   // namespace
