// Helpers for the program's screen tests: a scratch current directory, attribute checks
// over 1-based columns, and a watch that photographs the screen while the program waits.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless.h"

class SimPc;

// A fresh empty directory that is the current directory for the object's lifetime, so
// that the opening screens never meet a "customer.dat" left anywhere else.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    void write(const std::string& name, const std::string& bytes) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// The screen as it was at one moment: text per cell (UTF-8), attributes and cursor.
struct Snapshot {
    std::string glyph[25][80];
    uint8_t attr_map[25][80];
    int cursor_shape = -1;
    int cursor_column = 0;
    int cursor_row = 0;
    int order = 0;   // 1 for the first snapshot a watch took, 2 for the next ...

    std::string cols(int row, int first, int last) const;
    std::string row(int row) const { return cols(row, 1, 80); }
    uint8_t attr(int column, int row) const { return attr_map[row - 1][column - 1]; }
};

// The attributes of a row's cells from column first to last, as runs of one attribute:
// "22-40:7e 41-54:70". Compared with attr_run() in EXPECT_EQ, a failure shows the cells.
std::string attr_runs(const HeadlessConsole& con, int row, int first, int last);
std::string attr_runs(const Snapshot& shot, int row, int first, int last);
// The runs text of the cells first to last all in attribute a: "22-54:7e" (empty when
// first > last, as attr_runs gives for no cells).
std::string attr_run(int first, int last, uint8_t a);

// Photographs the screen the first time a condition holds at one of the PC's interrupt
// points: every port access, every step of delay_ms and every key poll, and so in
// particular while a screen waits for its key. It runs on IRQ 0 (the timer line, open
// at power-on), re-arming itself until every condition has been seen.
class ScreenWatch {
public:
    ScreenWatch(HeadlessConsole& con, SimPc& pc);
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    // Returns the number by which taken() finds the snapshot.
    int when(std::function<bool(const HeadlessConsole&)> condition);
    int when_shown(std::string text);
    const std::optional<Snapshot>& taken(int index) const { return watches_[index].shot; }

private:
    struct Watch {
        std::function<bool(const HeadlessConsole&)> condition;
        std::optional<Snapshot> shot;
    };
    static void on_interrupt();
    void check();
    void arm();
    uint64_t fingerprint() const;

    HeadlessConsole& con_;
    SimPc& pc_;
    std::vector<Watch> watches_;
    int taken_count_ = 0;
    bool armed_ = false;
    bool looked_ = false;
    uint64_t last_fingerprint_ = 0;
    void (*previous_)() = nullptr;
};

Snapshot take_snapshot(const HeadlessConsole& con);

// glyph n times over: a row of box-drawing characters, say.
std::string repeat(const std::string& glyph, int n);

// The usage text, as the user reads it on standard output.
std::string usage_text();
