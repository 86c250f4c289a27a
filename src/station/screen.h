// The station's screens on the project's console (80x25, CP437, the PC's attributes):
// the title row, the status line, the footer of keys, a prompt, a menu, and one area per
// socket with its test in progress or its verdict, the word several rows high.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// The console's rows: the title, the work area, the footer naming the keys, and the
// status line's two rows (who tests what, and how the shift and its results stand).
constexpr int title_row = 1;
constexpr int work_top = 2;
constexpr int work_bottom = 22;
constexpr int footer_row = 23;
constexpr int status_row = 24;

// The attributes the screens are drawn in.
constexpr uint8_t attr_work = 0x1F;       // white on blue, as the bench program's panels
constexpr uint8_t attr_bar = 0x70;        // black on light grey: title, footer, status line
constexpr uint8_t attr_field = 0x70;      // the line being typed
constexpr uint8_t attr_refusal = 0x1E;    // yellow on blue: why a scan was refused
constexpr uint8_t attr_dim = 0x17;        // light grey on blue: what cannot be chosen
constexpr uint8_t attr_selected = 0x70;   // the menu's chosen row

// With colours, the verdicts in the palette's green, yellow and red; without (NO_COLOR),
// FAIL inverse (a light grey background is reverse video there) and the others plain.
enum class Look { Colour, Mono };

struct Rect {
    int left, top, right, bottom;
};

// Where socket `index` of `count` (1-8) has its area: up to four side by side across the
// work area, the fifth to eighth in a second row of areas under the first four.
Rect socket_area(size_t index, size_t count);

enum class Bin { None, Good, Retest, Repair };
const char* bin_name(Bin bin);   // "good", "retest", "repair"

struct SocketView {
    uint16_t socket = 0;
    std::string serial;   // UTF-8 as scanned
    enum class Phase { Waiting, Testing, Done } phase = Phase::Waiting;
    // Testing: the step in progress, its place in the plan, the time the unit has left.
    std::string step;
    uint32_t step_number = 0;
    uint32_t steps = 0;
    double left_fraction = 1;   // of the unit's plan time, 0-1
    uint32_t seconds_left = 0;
    std::string figure;   // the step's live figure ("ratio 0.981", "HW CRC 3")
    // Done: the unit's verdict as the batch names it, its cause and its bin.
    std::string verdict;
    std::string cause;
    Bin bin = Bin::None;
};

// The word a verdict is shown by: "PASS", "MARG", "FAIL", "STOP" (interrupted).
std::string_view verdict_word(std::string_view verdict);
uint8_t verdict_attr(std::string_view verdict, Look look);
// The word in the big letters, `rows_high` (3) rows from `top`, starting at `left`; its
// width in columns.
int big_word_width(std::string_view word);
constexpr int big_word_rows = 3;
void draw_big_word(int left, int top, std::string_view word, uint8_t attr);

struct StatusView {
    std::string station, operator_id, product, plan_version;
    unsigned tested = 0, passed = 0;              // since the badge
    unsigned first_tests = 0, first_passed = 0;   // the units at their first test
    std::string results;                          // "stored", "2 runs wait: database away", ...
    std::string time;                             // "14:05"
};
// The status line's two rows as shown (UTF-8, 80 columns each): the station, the operator,
// the product and plan version, then at the right where the results are; the shift's counts
// and first-pass yield, then at the right the time.
struct StatusRows {
    std::string who, shift;
};
StatusRows status_rows(const StatusView& status);

// UTF-8 text shown in CP437 at a place, cut at `width` columns with "..." when longer.
void put_text(int column, int row, std::string_view utf8, int width, uint8_t attr);

void draw_work_area(std::string_view title);
void draw_footer(std::string_view keys);
void draw_status(const StatusView& status);
void draw_sockets(const std::vector<SocketView>& sockets, Look look);

// A prompt in the work area: its question, the line typed so far (with the cursor after
// it), and below them the lines that explain (a refusal in yellow first).
void draw_prompt(std::string_view question, std::string_view typed, std::string_view refusal,
                 const std::vector<std::string>& notes);

// A list with one chosen row; rows marked unusable are dim and say why.
struct MenuRow {
    std::string text;
    bool usable = true;
};
void draw_menu(std::string_view title, const std::vector<MenuRow>& rows, size_t chosen,
               const std::vector<std::string>& notes);

// A question in a box over the screen ("Abort this load? Y/N"), a line a row.
void draw_question(const std::vector<std::string>& lines);

}   // namespace station
