// The terminal backend of the console (ncursesw): the model shown on a real terminal,
// keys read from it as PC codes. It starts with the first screen operation and ends with
// con_end(); before it starts, a terminal that cannot show the program is refused with a
// message on standard error and exit code 1.
#pragma once
#include <cstdint>
#include <string>

// Makes the terminal the console's backend, with a fresh model. Nothing is done to the
// terminal yet.
void terminal_console_install();
// The program the terminal's refusals and its "needs 80x25" name ("wxtest" unless told).
void terminal_set_program_name(const char* name);

// Called once the terminal has passed every check, before anything is drawn: the last
// thing that may still refuse the run (the capture file is made here), with its message
// on standard error and exit code 1 when it returns false.
void terminal_before_first_draw(bool (*hook)(std::string& error));

// For the signal handlers; async-signal-safe. leave: the terminal back in the modes the
// shell had (precomputed reset sequences, saved termios); false when the terminal was not
// in use. reenter: the program's modes again after a stop; the screen is repainted at the
// next chance. request_repaint: repaint everything at the next chance.
bool terminal_async_leave();
void terminal_async_reenter();
void terminal_async_request_repaint();

// The pure parts, shared with the tests.

// A key as curses reports it (function_key: wget_wch said KEY_CODE_YES) as a PC code:
// the code, 0x100 | scan for an extended key, or -1 for a key the program does not know.
int terminal_key_to_pc(bool function_key, uint32_t value);
// A key that came right after ESC, within the escape delay, as Alt with it: a letter
// (either case) or a digit gives 0x100 | its Alt scan code; anything else -1.
int terminal_alt_key_to_pc(uint32_t value);

// How PC attributes become curses colours.
//   Palette256: 256 or more colours and more than 128 pairs: each PC colour is the fixed
//           palette entry nearest the PC's own (platform/palette.h), not one of the
//           terminal's sixteen themed colours; pairs numbered as in Full16.
//   Full16: 16 or more colours and more than 128 pairs: curses colours 8-15 are the bright
//           foregrounds, pair = 1 + background * 16 + foreground. Pair 0, which curses
//           shows in the terminal's own default colours, is never used, so every cell
//           has exactly its colours whatever the terminal's theme.
//   Bold8:  8 colours and at least 64 pairs: bright foregrounds are bold, and the 64
//           combinations take pairs 0-63, pair = background * 8 + ((foreground & 7) ^ 7),
//           so light grey on black is pair 0, the terminal's default pair.
//   Mono:   no colours, or colour declined (NO_COLOR): a light grey background shows as
//           reverse video, as on the PC's monochrome display, so the menu bar, the form
//           rows and the edit row stand out from the boxes they are in; a bright
//           foreground shows as bold.
enum class ColourMode { Mono, Bold8, Full16, Palette256 };
// direct_colour: the terminal takes RGB values for colour numbers (terminfo RGB); it is
// given the eight colours every such terminal has as numbers.
ColourMode terminal_colour_mode(int colours, int pairs, bool direct_colour);
// NO_COLOR's value (nullptr when unset) asks for no colour: set and not empty.
bool terminal_colour_declined(const char* no_color);
int terminal_pairs_used(ColourMode mode);          // the pairs are numbered below this
short terminal_curses_colour(uint8_t pc_colour);   // 0-15 (8-15 bright, Full16 only)

struct CellLook {
    short pair;
    bool bold;
    bool blink;
    bool reverse;
};
CellLook terminal_cell_look(ColourMode mode, uint8_t attr);

struct PairColours {
    short fg;
    short bg;
};
PairColours terminal_pair_colours(ColourMode mode, short pair);   // what init_pair gets
