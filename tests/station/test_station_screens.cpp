// The station's screens as the headless console holds them: each socket's area, its verdict
// word in big letters at the rows and columns of its area, in its colour (or, without
// colours, FAIL inverse), the cause and the bin under it; the status line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/headless.h"
#include "station/screen.h"
#include "station/station.h"

namespace {

using namespace station;

constexpr uint8_t full_block = 0xDB;

SocketView done(uint16_t socket, const std::string& serial, const std::string& verdict,
                const std::string& cause, Bin bin) {
    SocketView v;
    v.socket = socket;
    v.serial = serial;
    v.phase = SocketView::Phase::Done;
    v.verdict = verdict;
    v.cause = cause;
    v.bin = bin;
    return v;
}

// The verdicts of a load: socket i gets the i-th of pass, fail, marginal, fail again ...
std::vector<SocketView> load_of(size_t count) {
    const char* verdicts[] = {"pass", "fail", "marginal", "fail"};
    const Bin bins[] = {Bin::Good, Bin::Retest, Bin::Good, Bin::Repair};
    std::vector<SocketView> sockets;
    for (size_t i = 0; i < count; ++i) {
        const std::string verdict = verdicts[i % 4];
        sockets.push_back(done(static_cast<uint16_t>(0x300 + 0x10 * i), "WX0000000" + std::to_string(i),
                               verdict, verdict == "fail" ? "loopback.status" : "", bins[i % 4]));
    }
    return sockets;
}

// Where the word's letters are, found on the screen: the first row and column in the
// area that holds a full block, and every cell of the word's rows in the area that is a
// block has the verdict's attribute.
struct Found {
    int row = 0, column = 0;
};
Found find_word(const HeadlessConsole& con, const Rect& r) {
    for (int row = r.top + 1; row < r.bottom; ++row)
        for (int column = r.left + 1; column < r.right; ++column)
            if (con.ch(column, row) == full_block) return {row, column};
    return {};
}

class Layouts : public testing::TestWithParam<std::pair<size_t, Look>> {};

TEST_P(Layouts, EachSocketShowsItsVerdictWordThreeRowsHighWithCauseAndBin) {
    const auto [count, look] = GetParam();
    HeadlessConsole con;
    draw_work_area("WXTEST STATION  line-4");
    const std::vector<SocketView> sockets = load_of(count);
    draw_sockets(sockets, look);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("socket " + std::to_string(i) + " of " + std::to_string(count));
        const Rect r = socket_area(i, count);
        const SocketView& s = sockets[i];
        // The area's box and its socket in the top border.
        EXPECT_EQ(con.ch(r.left, r.top), 0xC9);
        EXPECT_EQ(con.ch(r.right, r.bottom), 0xBC);
        char socket[8];
        std::snprintf(socket, sizeof socket, " %X ", s.socket);
        EXPECT_EQ(con.cols(r.top, r.left + 2, r.left + 6), socket);
        EXPECT_EQ(con.cols(r.top + 1, r.left + 1, r.left + 10), s.serial);
        // The word: three rows under the serial, centred, every cell in its attribute.
        const Found f = find_word(con, r);
        ASSERT_EQ(f.row, r.top + 2) << con.screen();
        const int width = big_word_width(verdict_word(s.verdict));
        EXPECT_EQ(f.column - (r.left + 1), (r.right - r.left - 1 - width) / 2);
        const uint8_t attr = verdict_attr(s.verdict, look);
        for (int row = f.row; row < f.row + big_word_rows; ++row)
            EXPECT_EQ(con.uniform_attr(row, f.column, f.column + width - 1), attr) << "row " << row;
        EXPECT_EQ(con.ch(f.column, f.row + big_word_rows), ' ');   // three rows, no more
        const std::string cause_rows =
            con.cols(r.top + 6, r.left + 1, r.right - 1) + "|" + con.cols(r.top + 7, r.left + 1, r.right - 1);
        // On one row, or broken after a dot onto the second when the area is narrow.
        const std::string wide =
            s.cause + std::string(static_cast<size_t>(r.right - r.left - 1) - s.cause.size(), ' ') + "|" +
            std::string(static_cast<size_t>(r.right - r.left - 1), ' ');
        const std::string broken = "loopback." +
                                   std::string(static_cast<size_t>(r.right - r.left - 10), ' ') + "|status" +
                                   std::string(static_cast<size_t>(r.right - r.left - 7), ' ');
        if (!s.cause.empty()) {
            EXPECT_TRUE(cause_rows == wide || (r.right - r.left < 20 && cause_rows == broken)) << cause_rows;
        }
        EXPECT_EQ(
            con.cols(r.top + 8, r.left + 1, r.left + 5 + static_cast<int>(std::strlen(bin_name(s.bin)))),
            std::string("bin: ") + bin_name(s.bin));
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, Layouts,
                         testing::Values(std::pair{size_t{1}, Look::Colour},
                                         std::pair{size_t{2}, Look::Colour},
                                         std::pair{size_t{4}, Look::Colour},
                                         std::pair{size_t{8}, Look::Colour}, std::pair{size_t{4}, Look::Mono},
                                         std::pair{size_t{8}, Look::Mono}));

TEST(StationScreens, VerdictColoursAndTheirMonochromeForms) {
    // Green, yellow, red on the work area's blue; without colours FAIL inverse, which a
    // terminal without colours shows as reverse video (light grey background).
    EXPECT_EQ(verdict_attr("pass", Look::Colour), 0x1A);
    EXPECT_EQ(verdict_attr("marginal", Look::Colour), 0x1E);
    EXPECT_EQ(verdict_attr("fail", Look::Colour), 0x1C);
    EXPECT_EQ(verdict_attr("fail", Look::Mono) & 0x70, 0x70);
    EXPECT_NE(verdict_attr("pass", Look::Mono) & 0x70, 0x70);
    EXPECT_EQ(verdict_word("marginal"), "MARG");
}

TEST(StationScreens, AreasTileTheWorkAreaFourAcrossThenASecondRow) {
    struct Case {
        size_t count, index;
        Rect rect;
    };
    const Case cases[] = {
        {1, 0, {1, 2, 80, 22}}, {2, 1, {41, 2, 80, 22}},  {4, 0, {1, 2, 20, 22}},  {4, 3, {61, 2, 80, 22}},
        {8, 0, {1, 2, 20, 11}}, {8, 5, {21, 12, 40, 22}}, {5, 4, {1, 12, 20, 22}}, {3, 2, {53, 2, 80, 22}},
    };
    for (const Case& c : cases) {
        const Rect r = socket_area(c.index, c.count);
        EXPECT_EQ(std::tie(r.left, r.top, r.right, r.bottom),
                  std::tie(c.rect.left, c.rect.top, c.rect.right, c.rect.bottom))
            << c.index << " of " << c.count;
    }
}

TEST(StationScreens, TestingAreaShowsStepPlaceTimeBarAndFigure) {
    HeadlessConsole con;
    draw_work_area("WXTEST STATION");
    SocketView v;
    v.socket = 0x310;
    v.serial = "WX00000042";
    v.phase = SocketView::Phase::Testing;
    v.step = "advanced mode 4 60";
    v.step_number = 4;
    v.steps = 4;
    v.left_fraction = 0.5;
    v.seconds_left = 3;
    v.figure = "HW CRC 2";
    draw_sockets({SocketView{}, v}, Look::Colour);
    const Rect r = socket_area(1, 2);
    EXPECT_EQ(con.cols(r.top + 2, r.left + 1, r.left + 18), "advanced mode 4 60");
    EXPECT_EQ(con.cols(r.top + 3, r.left + 1, r.left + 11), "step 4 of 4");
    // Half the bar dark, half light, then the seconds left.
    const int bar = r.right - r.left - 1 - 3;
    int dark = 0, light = 0;
    for (int c = r.left + 1; c <= r.left + bar; ++c) (con.ch(c, r.top + 4) == 0xB2 ? dark : light) += 1;
    EXPECT_EQ(dark, (bar + 1) / 2);
    EXPECT_EQ(dark + light, bar);
    EXPECT_EQ(con.ch(r.left + bar, r.top + 4), 0xB0);   // the time gone is at the right
    EXPECT_EQ(con.cols(r.top + 4, r.left + 1 + bar, r.left + bar + 3), " 3s");
    EXPECT_EQ(con.cols(r.top + 5, r.left + 1, r.left + 8), "HW CRC 2");
}

// The status line at rows 24 and 25 in the bars' attribute, each state of the results in its
// words at the right of row 24, the time at the right of row 25; what does not fit is cut
// from who tests what, never from the results, the counts or the time.
TEST(StationScreens, StatusLineHoldsStationOperatorPlanCountsResultsAndTime) {
    struct Case {
        const char *product, *results;
        unsigned tested, passed, first_tests, first_passed;
        const char *who, *shift;
    };
    const std::string wide(80, 'P');
    const Case cases[] = {
        {"WX7300 ISA 16-bit", "stored", 4, 3, 4, 3, "line-4  op-17  WX7300 ISA 16-bit v3",
         "tested 4  passed 3  first-pass yield 75%"},
        {"WX7300 ISA 16-bit", "2 runs wait: database away", 12, 10, 11, 9,
         "line-4  op-17  WX7300 ISA 16-bit v3", "tested 12  passed 10  first-pass yield 82%"},
        {"", "no load yet", 0, 0, 0, 0, "line-4  op-17", "tested 0  passed 0  first-pass yield -"},
        // A long shift and the longest state: both whole, the product cut.
        {wide.c_str(), "spool cannot be written: testing stops", 99999, 99998, 99999, 99998,
         "line-4  op-17  PPPPPPPPPPPPPPPPPPPPPP...", "tested 99999  passed 99998  first-pass yield 100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.results);
        HeadlessConsole con;
        draw_status({"line-4", "op-17", c.product, "3", c.tested, c.passed, c.first_tests, c.first_passed,
                     c.results, "14:05"});
        const std::string who = c.who, shift = c.shift, results = c.results;
        EXPECT_EQ(con.row(24), who + std::string(80 - who.size() - results.size(), ' ') + results);
        EXPECT_EQ(con.row(25), shift + std::string(80 - shift.size() - 5, ' ') + "14:05");
        EXPECT_EQ(con.uniform_attr(24, 1, 80), attr_bar);
        EXPECT_EQ(con.uniform_attr(25, 1, 80), attr_bar);
    }
    // A name of characters beyond ASCII is cut by characters: the state still ends the row.
    HeadlessConsole con;
    draw_status(
        {std::string(40, 'S'), "J\u00fcrgen-" + std::string(40, 'x'), "", "", 0, 0, 0, 0, "stored", "14:05"});
    EXPECT_EQ(con.cols(24, 75, 80), "stored");
    EXPECT_EQ(con.cols(24, 69, 72), "x...");
    EXPECT_EQ(con.ch(44, 24), 0x81);   // CP437's u with two dots
}

TEST(StationScreens, BinsFollowTheVerdictAndThePlansMaxTests) {
    struct Case {
        const char* verdict;
        uint32_t failed_before, max_tests;
        Bin bin;
    };
    const Case cases[] = {
        {"pass", 5, 3, Bin::Good},   {"marginal", 0, 3, Bin::Good},      {"fail", 0, 3, Bin::Retest},
        {"fail", 1, 3, Bin::Retest}, {"fail", 2, 3, Bin::Repair},        {"fail", 9, 0, Bin::Retest},
        {"fail", 0, 1, Bin::Repair}, {"interrupted", 2, 3, Bin::Retest},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bin_for(c.verdict, c.failed_before, c.max_tests), c.bin)
            << c.verdict << " after " << c.failed_before << " of " << c.max_tests;
}

}   // namespace
