// The basic diagnostic on the simulated bench: its box, both verdicts, the progress marks,
// the adapter selection menu, and what it does to the chip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/basic.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/test_devices.h"
#include "support/ui_test_support.h"

namespace {

// Kept as a string because the character takes several bytes in UTF-8 though it fills one screen
// column.
const std::string MARK = "\u2592";   // CP437 0xB1, medium shade

// The closing key comes this long after it is queued: after the few seconds of machine
// time the tests take, so the box is up for a while when it is photographed.
constexpr uint32_t CLOSING_KEY_MS = 6000;

// The box waits for its closing key.
bool closing(const HeadlessConsole& c) {
    // shows_at takes the column first and then the row, as attr does, while cols takes the row
    // first. The text is matched letter for letter, so a change to the closing line on screen has
    // to be made here too.
    return shows_at(c, 10, 25, "Diagonostic program complete. you can press any key to exit.");
}

std::string marks_then_dots(int marks) {
    std::string text;
    // The result covers eight screen columns whatever the count: marks = 2 gives two marks and six
    // dots, and 8 gives no dots. Its byte length varies, so compare it with text from cols and
    // don't use size() as a width.
    for (int i = 0; i < 8; ++i) text += i < marks ? MARK : ".";
    return text;
}

struct VerdictCase {
    // Options for the simulated bench, separated by spaces when there are several, as in
    // "fault=rx-lost@33 io=byte". An empty string asks for no option.
    const char* sim;
    const char* reset_verdict;   // from column 66 of row 8
    int marks;                   // progress marks in row 9, columns 56-63
    const char* loop_verdict;    // from column 64 of row 9
};

// The box while it waits for its closing key, for every verdict the bench can produce.
TEST(BasicDiagnostic, ScreenShowsEachVerdictAtItsColumns) {
    // A mark stands for 32 of the 256 loopback frames and is already there when its group fails. A
    // fault from the first frame on therefore leaves 1 mark, @33 and @40 fail in the second group
    // and leave 2, and a full pass leaves 8. In the status row the 0x02 given to the bench shows
    // up in the high byte of 4201, next to 0x40.
    const VerdictCase cases[] = {
        {"", "PASS      ", 8, "  PASS    "},
        {"io=byte", "PASS      ", 8, "  PASS    "},
        {"io=dword", "PASS      ", 8, "  PASS    "},
        {"cable=none", "PASS      ", 8, "  PASS    "},
        {"fault=reset:08=36", "REG_08 ERR", 8, "  PASS    "},
        {"fault=reset:0f=01", "REG_0F ERR", 8, "  PASS    "},
        {"fault=reset:0a=08", "REG_0A ERR", 8, "  PASS    "},
        // Bit 0 is outside mask 0x2E; the forced register then hides the completion bits.
        {"fault=reset:01=01", "PASS      ", 1, "  TX ERR  "},
        {"fault=reset:2f=01", "REG_2F ERR", 8, "  PASS    "},
        {"fault=tx-stuck", "PASS      ", 1, "  TX ERR  "},
        {"fault=rx-lost", "PASS      ", 1, "  NO PKT  "},
        {"fault=rx-status:02", "PASS      ", 1, "  STS ERR:4201"},
        {"fault=rx-nofcs", "PASS      ", 1, "  LEN ERR:0040"},
        {"fault=rx-data", "PASS      ", 1, "  DATA ERR"},
        {"fault=rx-data@40", "PASS      ", 2, "  DATA ERR"},
        {"fault=rx-lost@33 io=byte", "PASS      ", 2, "  NO PKT  "},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.sim);
        HeadlessConsole con;
        SimBench bench(c.sim);
        start_program();
        // Read before the box is drawn, since row 8 runs through the box and has to look like this
        // again once it closes.
        const std::string row8_before = con.row(8);
        con.key_after_ms('x', CLOSING_KEY_MS);
        // The picture has to be taken from inside the call below, because the box is gone by the
        // time that call returns.
        ScreenProbe probe(bench.pc, con, closing);

        // This call returns after the closing key, so both the key and the probe must be in place
        // before it.
        basic_diagnostic_screen(0);

        const auto& shot = probe.shot;
        // ASSERT leaves the test here if the closing line never appeared; going on would read an
        // empty optional.
        ASSERT_TRUE(shot.has_value());
        // Box, title on its top border, labels, verdicts.
        EXPECT_EQ(shot->cols(6, 30, 30), "\u2554");
        // Together with the corner above, this pins the box to rows 6-11 and columns 30-79.
        EXPECT_EQ(shot->cols(11, 79, 79), "\u255d");
        EXPECT_EQ(shot->cols(6, 40, 67), " Basic Diagnostic Adapter 0 ");
        // Comparing runs proves that the whole title has one attribute, not just its first cell.
        // 0x4F is bright white on red, and 0x4E on the border is yellow on red.
        EXPECT_EQ(attr_runs(*shot, 6, 40, 67), attr_run(40, 67, 0x4F));
        EXPECT_EQ(shot->attr(30, 6), 0x4E);
        // The eight dots in columns 56-63 of this row stay dots even when the reset test passes;
        // progress marks appear in row 9.
        EXPECT_EQ(shot->cols(8, 33, 64), "RESET Value testing    ........ ");
        EXPECT_EQ(shot->cols(9, 33, 55), "Internal LoopBack      ");
        EXPECT_EQ(shot->cols(9, 56, 63), marks_then_dots(c.marks));
        // The expected verdicts are padded to ten characters, so leftovers of a longer text behind
        // "PASS" would be noticed.
        EXPECT_EQ(shot->cols(8, 66, 75), c.reset_verdict);
        const std::string loop = c.loop_verdict;
        // The range follows the length of the expected text: ten characters end at column 73, and
        // the fourteen of "  STS ERR:4201" end at column 77, still inside the border at 79.
        EXPECT_EQ(shot->cols(9, 64, 63 + int(loop.size())), loop);
        EXPECT_EQ(attr_runs(*shot, 9, 56, 63), attr_run(56, 63, 0x4F));
        EXPECT_EQ(attr_runs(*shot, 8, 66, 69), attr_run(66, 69, 0x4F));
        // A find result of 0 means the row starts with this text at column 10; what follows it is
        // left open here.
        EXPECT_EQ(shot->cols(25, 10, 70).find("Diagonostic program complete."), 0u);

        // The key closes the box and puts back what it covered.
        EXPECT_EQ(con.keys_left(), 0u);
        // With no key left over and none missing, the screen took exactly the one key that was
        // queued.
        EXPECT_FALSE(con.ran_out_of_keys());
        EXPECT_EQ(con.row(8), row8_before);
    }
}

TEST(BasicDiagnostic, StatusLineWhileTheTestsRun) {
    HeadlessConsole con;
    SimBench bench;
    start_program();
    // The picture is taken earlier, but the call still needs this key to get past its closing
    // prompt.
    con.key_after_ms('x', CLOSING_KEY_MS);
    // The predicate looks for the waiting text, which starts at column 15 of row 25; the closing
    // prompt starts at column 10 of the same row.
    ScreenProbe running(bench.pc, con, [](const HeadlessConsole& c) {
        return shows_at(c, 15, 25, "Now issue basic diagonostic function, wait please.");
    });
    basic_diagnostic_screen(3);
    ASSERT_TRUE(running.shot.has_value());
    // The argument goes into the title as it is, with no 1 added.
    EXPECT_EQ(running.shot->cols(6, 40, 67), " Basic Diagnostic Adapter 3 ");
}

struct CodeCase {
    const char* sim;
    // The failing register's number plus one, so that register 0x00 gives 1 and stays distinct
    // from the 0 of a pass; 0x25 is 37 and gives 38.
    int16_t reset_code;
    // 0 for a pass, 1 for transmit, 2 for no frame, 3 for a bad status. Code 4 covers both a wrong
    // length and wrong data, and the record's check field tells those two apart.
    int16_t loop_code;
};

TEST(BasicDiagnostic, ResultCodes) {
    const CodeCase cases[] = {
        {"", 0, 0},
        {"fault=reset:08=36", 9, 0},
        {"fault=reset:0f=01", 16, 0},
        {"fault=reset:00=80", 1, 0},
        {"fault=reset:25=08", 38, 0},
        {"fault=tx-stuck", 0, 1},
        {"fault=rx-lost", 0, 2},
        {"fault=rx-status:80", 0, 3},
        {"fault=rx-nofcs", 0, 4},
        {"fault=rx-data", 0, 4},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.sim);
        HeadlessConsole con;
        SimBench bench(c.sim);
        start_program();
        // Both tests run on the same bench in the order the screen shows them. The rows with a
        // reset fault also expect 0 from the loopback, so a register failure must not spill over
        // into it.
        EXPECT_EQ(reset_value_test(), c.reset_code);
        EXPECT_EQ(loopback_test(9), c.loop_code);
    }
}

struct RecordCase {
    const char* sim;
    BasicResult reset;      // the reset-value test's record
    BasicResult loopback;   // the loopback test's record
};

// The values stand in the order code, check, reg, value, frame, status, length. A pass leaves each
// of them zero apart from the check.
constexpr BasicResult passed = {0, BasicCheck::passed, 0, 0, 0, 0, 0};

// Each record names the check that failed and the values it failed on: the register and
// what it read, or the frame's number, status word and length.
TEST(BasicDiagnostic, RecordNamesTheCheckThatFailed) {
    // The bench counts frames from 1 in "@33", while the record counts from 0 and holds 32. The
    // length 0x44 is 68, the 64 bytes sent plus a 4-byte check sequence; without that sequence it
    // is 0x40. When no frame arrives, status and length stay 0.
    const RecordCase cases[] = {
        {"", passed, passed},
        {"fault=reset:08=36", {9, BasicCheck::register_value, 0x08, 0x36, 0, 0, 0}, passed},
        {"fault=reset:0f=01", {16, BasicCheck::register_value, 0x0F, 0x01, 0, 0, 0}, passed},
        {"fault=reset:25=08", {38, BasicCheck::register_value, 0x25, 0x08, 0, 0, 0}, passed},
        {"fault=tx-stuck", passed, {1, BasicCheck::transmit, 0, 0, 0, 0, 0}},
        {"fault=rx-lost", passed, {2, BasicCheck::no_frame, 0, 0, 0, 0, 0}},
        {"fault=rx-lost@33", passed, {2, BasicCheck::no_frame, 0, 0, 32, 0, 0}},
        {"fault=rx-status:02", passed, {3, BasicCheck::status, 0, 0, 0, 0x4201, 0x44}},
        {"fault=rx-nofcs", passed, {4, BasicCheck::length, 0, 0, 0, 0x4001, 0x40}},
        {"fault=rx-data@40", passed, {4, BasicCheck::data, 0, 0, 39, 0x4001, 0x44}},
    };
    // Fields are compared one at a time so that a failure names the field that differs.
    auto expect_record = [](const BasicResult& got, const BasicResult& want, int16_t returned) {
        EXPECT_EQ(got.code, returned) << "the record's code is the one returned";
        EXPECT_EQ(got.code, want.code);
        EXPECT_EQ(got.check, want.check);
        EXPECT_EQ(got.reg, want.reg);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.frame, want.frame);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.length, want.length);
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.sim);
        HeadlessConsole con;
        SimBench bench(c.sim);
        start_program();
        // A record left by an earlier run does not survive the next one.
        reset_value_result = loopback_result = {7, BasicCheck::data, 1, 2, 3, 4, 5};
        // None of the numbers planted just before occurs in an expected record, so a field the
        // test forgets to set shows up as a mismatch.
        const int16_t reset_code = reset_value_test();
        expect_record(reset_value_result, c.reset, reset_code);
        const int16_t loop_code = loopback_test(9);
        expect_record(loopback_result, c.loopback, loop_code);
    }
}

struct MessageCase {
    BasicResult result;
    const char* message;
};

// One routine gives the message of every result, whatever else the record holds.
TEST(BasicResultMessage, EachCheckGivesTheScreensMessage) {
    // The check alone selects the message, so the second row reads PASS in spite of its leftover
    // values. Register numbers print as two upper-case hex digits, status and length as four
    // lower-case ones with leading zeros: 0x0003 gives 0003.
    const MessageCase cases[] = {
        {passed, "PASS"},
        {{0, BasicCheck::passed, 0x08, 0x36, 12, 0x4201, 0x40}, "PASS"},
        {{9, BasicCheck::register_value, 0x08, 0x36, 0, 0, 0}, "REG_08 ERR"},
        {{1, BasicCheck::register_value, 0x00, 0x80, 0, 0, 0}, "REG_00 ERR"},
        {{11, BasicCheck::register_value, 0x0A, 0x08, 0, 0, 0}, "REG_0A ERR"},
        {{48, BasicCheck::register_value, 0x2F, 0x01, 0, 0, 0}, "REG_2F ERR"},
        {{1, BasicCheck::transmit, 0, 0, 5, 0, 0}, "TX ERR"},
        {{2, BasicCheck::no_frame, 0, 0, 5, 0, 0}, "NO PKT"},
        {{3, BasicCheck::status, 0, 0, 5, 0x4201, 0x44}, "STS ERR:4201"},
        {{3, BasicCheck::status, 0, 0, 5, 0xFFFF, 0x44}, "STS ERR:ffff"},
        {{3, BasicCheck::status, 0, 0, 5, 0x0003, 0x44}, "STS ERR:0003"},
        {{4, BasicCheck::length, 0, 0, 5, 0x4001, 0x40}, "LEN ERR:0040"},
        {{4, BasicCheck::length, 0, 0, 5, 0x4001, 0x05ee}, "LEN ERR:05ee"},
        {{4, BasicCheck::length, 0, 0, 5, 0x4001, 0}, "LEN ERR:0000"},
        {{4, BasicCheck::data, 0, 0, 5, 0x4001, 0x44}, "DATA ERR"},
    };
    for (const MessageCase& c : cases) {
        char text[basic_message_size];
        // The buffer starts without a zero byte, so the comparison succeeds only if the routine
        // writes its own terminator. The longest messages here have 12 characters and need 13
        // bytes.
        std::memset(text, 'x', sizeof text);
        basic_result_message(c.result, text);
        EXPECT_STREQ(text, c.message);
    }
}

TEST(BasicDiagnostic, LoopbackFramesCarryTheCounterAndTheChipIsLeftReset) {
    HeadlessConsole con;
    SimBench bench;
    start_program();
    std::vector<PortEvent> trace;
    // Recording begins after start_program, which keeps the start-up port traffic out of the
    // trace.
    bench.pc.set_trace(&trace);
    ASSERT_EQ(loopback_test(9), 0);

    const std::vector<RegOp> ops = register_ops(trace, 0x300);
    // One programmed length of 64 for each of the 256 frames.
    EXPECT_EQ(programmed_lengths(ops), std::vector<uint16_t>(256, 64));
    // The second data word of each frame is bytes 2 and 3, the fourth bytes 6 and 7:
    // the counter, low byte first.
    std::vector<uint16_t> counters;
    int word = 0;
    for (const RegOp& op : ops) {
        if (op.kind == RegOp::Write && op.reg == 0xF8 && op.wide) {
            // A 64-byte frame is 32 word writes, so indexes 3, 35, 67 and so on are the fourth
            // word of frames 0, 1, 2. The index runs on across frames, and one extra or missing
            // write would shift the later counters.
            if (word % 32 == 3) counters.push_back(op.value);
            ++word;
        }
    }
    ASSERT_EQ(counters.size(), 256u);
    for (uint16_t n = 0; n < 256; ++n) ASSERT_EQ(counters[n], n) << "frame " << n;
    // The pattern buffer still holds the last frame's counter, 255, as FF 00.
    EXPECT_EQ(tx_pattern[6], 0xFF);
    EXPECT_EQ(tx_pattern[7], 0x00);

    // The test ends with a software reset and its 100 ms.
    ASSERT_GE(trace.size(), 5u);
    // The size check above is needed first: with fewer than five events, end() - 5 would point
    // before the start of the vector.
    const std::vector<PortEvent> tail(trace.end() - 5, trace.end());
    // Register 0 is selected through port 0x300 and receives 1 through port 0x304. A delay event
    // follows each of the two writes, and the 100 ms wait is the very last event.
    EXPECT_EQ(tail, (std::vector<PortEvent>{{PortEvent::Out8, 0x300, 0x00},
                                            {PortEvent::Delay, 0, 0},
                                            {PortEvent::Out8, 0x304, 0x01},
                                            {PortEvent::Delay, 0, 0},
                                            {PortEvent::Delay, 0, 100}}));
}

TEST(SelectAdapter, MenuOfAdaptersAtItsPlace) {
    struct Case {
        int16_t count;
        // The menu shows at most four adapters, so a count of 7 still gives 4 items.
        int items;
    } cases[] = {{2, 2}, {4, 4}, {7, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        HeadlessConsole con;
        SimBench bench;
        start_program();
        // Queued ahead because select_adapter reads them during the call: one step down from item
        // 1, then accept.
        con.keys({PC_DOWN, PC_ENTER});
        ScreenWatch watch(con, bench.pc);
        const int open = watch.when_shown(" Select Adapter ");
        // The selection counts from 1 and also sets the item highlighted at the start, while the
        // labels count from 0. The resulting 2 therefore means "Adapter Card 1".
        int16_t selection = 1;
        select_adapter(c.count, selection);
        EXPECT_EQ(selection, 2);

        const auto& shot = watch.taken(open);
        ASSERT_TRUE(shot.has_value());
        EXPECT_EQ(shot->cols(8, 25, 25), "\u2554");
        EXPECT_EQ(shot->cols(8, 44, 44), "\u2557") << "16 characters wide plus the border columns";
        // The bottom border follows the number of items: row 11 for two, row 13 for four.
        EXPECT_EQ(shot->cols(8 + c.items + 1, 25, 25), "\u255a");
        EXPECT_EQ(shot->cols(8, 27, 42), " Select Adapter ");
        EXPECT_EQ(shot->attr(28, 8), 0x4F);
        for (int i = 0; i < c.items; ++i)
            EXPECT_EQ(shot->cols(9 + i, 27, 42), " Adapter Card " + std::to_string(i) + " ");
        // The picture shows the menu before the down key moves the bar. 0x70 is black on light
        // grey, the highlight; the other items keep 0x4E.
        EXPECT_EQ(shot->attr(27, 9), 0x70) << "item 1 highlighted first";
        EXPECT_EQ(shot->attr(27, 10), 0x4E);
        // The row below the last item must not hold another card, which for a count of 7 proves
        // that the fifth is left out.
        EXPECT_FALSE(shot->row(9 + c.items).find("Adapter Card") != std::string::npos);
    }
}

TEST(SelectAdapter, EscGivesZero) {
    HeadlessConsole con;
    SimBench bench;
    start_program();
    con.key(PC_ESC);
    // Starts at a value other than 0, so the 0 expected below has to be written by the call. Items
    // count from 1, so 0 cannot be mistaken for a choice.
    int16_t selection = 2;
    select_adapter(2, selection);
    EXPECT_EQ(selection, 0);
}

TEST(RunBasicDiagnostic, OneAdapterRunsOnceWithoutMenu) {
    HeadlessConsole con;
    SimBench bench;
    start_program();
    con.key_after_ms('x', CLOSING_KEY_MS);
    // This probe is expected to stay empty; it watches for the menu during the whole run.
    ScreenProbe menu(bench.pc, con,
                     [](const HeadlessConsole& c) { return shows_at(c, 28, 8, "Select Adapter"); });
    ScreenProbe done(bench.pc, con, closing);
    // The single queued key closes the box and the function returns without asking for ESC, as it
    // would need to with a menu.
    run_basic_diagnostic(1);
    EXPECT_FALSE(menu.shot.has_value());
    EXPECT_TRUE(done.shot.has_value());
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

TEST(RunBasicDiagnostic, MenuReopensOnTheAdapterJustTested) {
    HeadlessConsole con;
    SimBench bench;
    start_program();
    // Adapter 1 chosen, its box closed with a key, then ESC in the reopened menu, which
    // stays up for 5 ms.
    con.keys({PC_DOWN, PC_ENTER});
    con.key_after_ms('x', CLOSING_KEY_MS);
    con.key_after_ms(PC_ESC, 5);
    // The title alone would match while the tests are still running, so the closing line is
    // required as well.
    ScreenProbe box(bench.pc, con, [](const HeadlessConsole& c) {
        return shows_at(c, 40, 6, " Basic Diagnostic Adapter 1 ") && closing(c);
    });
    // The same menu is also on screen before the test runs. Requiring that the box has been
    // photographed and that its title is gone picks out the second appearance. The box is captured
    // by reference, so its probe has to be declared first.
    ScreenProbe reopened(bench.pc, con, [&box](const HeadlessConsole& c) {
        return box.shot.has_value() && !shows_at(c, 40, 6, " Basic") && shows_at(c, 28, 8, "Select Adapter");
    });
    run_basic_diagnostic(2);

    ASSERT_TRUE(box.shot.has_value());
    ASSERT_TRUE(reopened.shot.has_value());
    // Row 10 holds the second item, so the bar stands on the adapter just tested and not on the
    // first item in row 9.
    EXPECT_EQ(reopened.shot->attr(27, 10), 0x70) << "\" Adapter Card 1 \" highlighted";
    EXPECT_EQ(reopened.shot->attr(27, 9), 0x4E);
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

}   // namespace
