/*
 * Gives the screen tests a scratch directory, copies of the screen, attributes written as
 * comparable text, and a watch that looks at the screen from inside an interrupt. A test registers
 * conditions with when(), which requests IRQ 0. The handler then goes through active_watch to
 * check(), which takes a snapshot for each condition that now holds and requests IRQ 0 again while
 * some are still open. Because the handler finds its watch through that one pointer, one
 * ScreenWatch may exist at a time, and its console and PC must outlive it.
 */
#include "support/ui_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/machine.h"
#include "sim/pc.h"
#include "sim/pic8259.h"

// mkdtemp writes the final name over the X's in pattern, so path_ is taken from it afterwards. The
// old directory is recorded before the change, for the destructor to return to.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wxtest-ui-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
}

// Leaves the directory before deleting it. The error_code overload keeps a failed removal from
// throwing out of the destructor.
TempDir::~TempDir() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Binary mode keeps the bytes as given. An existing file of that name is replaced, and the
// stream's destructor closes the file before the caller goes on.
void TempDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(std::filesystem::path(path_) / name, std::ios::binary);
    out << bytes;
}

// Both ends are included, and first > last gives an empty string. A cell may hold several UTF-8
// bytes, so the result can be longer than its number of columns.
std::string Snapshot::cols(int row, int first, int last) const {
    std::string text;
    for (int column = first; column <= last; ++column) text += glyph[row - 1][column - 1];
    return text;
}

// Reads cell by cell, so that each glyph stays whole whatever its byte length. Note that cols()
// takes the row first and attr() the column. The order field stays 0 here; check() fills it in.
Snapshot take_snapshot(const HeadlessConsole& con) {
    Snapshot shot;
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            shot.glyph[row - 1][column - 1] = con.cols(row, column, column);
            shot.attr_map[row - 1][column - 1] = con.attr(column, row);
        }
    }
    shot.cursor_shape = con.cursor_shape();
    shot.cursor_column = con.cursor_column();
    shot.cursor_row = con.cursor_row();
    return shot;
}

// Takes a string because a box-drawing glyph is several bytes in UTF-8. An n of zero or less gives
// an empty string.
std::string repeat(const std::string& glyph, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyph;
    return s;
}

std::string attr_run(int first, int last, uint8_t a) {
    if (first > last) return "";   // no cells, as attr_runs gives for them
    char text[16];
    snprintf(text, sizeof text, "%d-%d:%02x", first, last, static_cast<unsigned>(a));
    return text;
}

namespace {
// Serves the console and the snapshot alike, as both offer attr(column, row). Each run is
// stretched as far as the attribute stays the same, so neighbouring runs differ: cells 5 to 8
// holding 4e 4e 70 70 give "5-6:4e 7-8:70".
template <typename Screen>
std::string runs_of(const Screen& screen, int row, int first, int last) {
    std::string text;
    for (int start = first; start <= last;) {
        const uint8_t a = screen.attr(start, row);
        int end = start;
        while (end < last && screen.attr(end + 1, row) == a) ++end;
        if (!text.empty()) text += ' ';
        text += attr_run(start, end, a);
        start = end + 1;
    }
    return text;
}
}   // namespace

std::string attr_runs(const HeadlessConsole& con, int row, int first, int last) {
    return runs_of(con, row, first, last);
}

std::string attr_runs(const Snapshot& shot, int row, int first, int last) {
    return runs_of(shot, row, first, last);
}

namespace {
// An interrupt handler gets no argument, so this is how the static on_interrupt() reaches the
// object.
ScreenWatch* active_watch = nullptr;
constexpr uint8_t timer_vector = 0x08;
}   // namespace

// The pointer is set before the vector, so the handler is never installed without a watch to call.
ScreenWatch::ScreenWatch(HeadlessConsole& con, SimPc& pc) : con_(con), pc_(pc) {
    active_watch = this;
    previous_ = get_vector(timer_vector);
    set_vector(timer_vector, &ScreenWatch::on_interrupt);
}

ScreenWatch::~ScreenWatch() {
    // A request still pending would reach the previous handler, which does not end it,
    // and IRQ 0 in service would block every other line: take it here first.
    watches_.clear();
    taken_count_ = 0;
    if (armed_) pc_.interrupt_point();
    set_vector(timer_vector, previous_);
    active_watch = nullptr;
}

// The condition is first tried at an interrupt, not here. Clearing looked_ makes the next check()
// try it even on an unchanged screen, and arming is needed again if all earlier conditions were
// already met. Adding a watch may move the vector's elements, so a reference from taken() must not
// be kept across this call.
int ScreenWatch::when(std::function<bool(const HeadlessConsole&)> condition) {
    watches_.push_back({std::move(condition), std::nullopt});
    looked_ = false;
    if (!armed_) arm();
    return static_cast<int>(watches_.size()) - 1;
}

int ScreenWatch::when_shown(std::string text) {
    return when([text](const HeadlessConsole& con) { return con.shows(text); });
}

void ScreenWatch::arm() {
    armed_ = true;
    pc_.pics().pulse_irq(0);
}

// The end of interrupt goes out before check(), which may request IRQ 0 again: the 8259 holds a
// line back while it is in service.
void ScreenWatch::on_interrupt() {
    port_out8(0x20, 0x20);   // end of interrupt
    if (active_watch != nullptr) active_watch->check();
}

// Conditions are looked at again only when something on the screen has changed: most
// interrupt points (each step of a wait) find it as it was.
uint64_t ScreenWatch::fingerprint() const {
    // Multiplying after each XOR makes a value's position count as well as the value. Character
    // and attribute share one number, so 'A' in 0x4E is mixed in as 0x414E. The cursor belongs to
    // it because conditions may test the cursor alone.
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](uint64_t v) { hash = (hash ^ v) * 1099511628211ull; };
    for (int row = 1; row <= 25; ++row)
        for (int column = 1; column <= 80; ++column)
            mix(uint64_t{con_.ch(column, row)} << 8 | con_.attr(column, row));
    mix(static_cast<uint64_t>(con_.cursor_shape()));
    mix(static_cast<uint64_t>(con_.cursor_column()));
    mix(static_cast<uint64_t>(con_.cursor_row()));
    return hash;
}

void ScreenWatch::check() {
    armed_ = false;
    const uint64_t now = fingerprint();
    if (looked_ && now == last_fingerprint_) {
        arm();
        return;
    }
    looked_ = true;
    last_fingerprint_ = now;
    // One interrupt can satisfy several conditions; their order numbers then follow the order of
    // registration. A condition that has its snapshot is not tried again, so the first match is
    // kept.
    for (Watch& watch : watches_) {
        if (watch.shot || !watch.condition(con_)) continue;
        watch.shot = take_snapshot(con_);
        watch.shot->order = ++taken_count_;
    }
    if (static_cast<size_t>(taken_count_) < watches_.size()) arm();
}

std::string usage_text() {
    return "WXTEST -T -S -Mx -Lxxxx -Exxxx -Cxx -Xxx -[H|?]\n"
           "-T: Directlt test mode\n"
           "-S: Do SOFT-CRC check\n"
           "-M: byte, 1:10MHD, 2:10MFD, 3:100MHD, 4:100MFD. Default 100MFD\n"
           "-L: word, Packet start length. Default 60\n"
           "-E: word, Packet end length. Default 1514\n"
           "-C: byte, Network Control Register_0. Default 0x00\n"
           "-X: byte, RX Control Register_5. Default 0x02\n"
           "-[H|?]: Display this help description\n";
}
