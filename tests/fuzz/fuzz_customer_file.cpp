// The customer file: arbitrary bytes as "customer.dat", shown on the headless console.
// Nothing may crash; the box and the rest of the title screen stay where they belong;
// and for files without NUL bytes or lone carriage returns the lines shown are exactly
// lines 2 to 9 of the file, cut at 79 characters, at column 6 of rows 10 to 17.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/headless.h"
#include "tui/screen.h"
#include "tui/title.h"

namespace {

struct Screen {
    std::array<std::array<uint8_t, 81>, 26> ch{};
    std::array<std::array<uint8_t, 81>, 26> attr{};
};

Screen read_screen(const HeadlessConsole& con) {
    Screen s;
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            s.ch[r][c] = con.ch(c, r);
            s.attr[r][c] = con.attr(c, r);
        }
    return s;
}

[[noreturn]] void fail(const char* what, int column, int row, const HeadlessConsole& con) {
    fprintf(stderr, "customer file: %s at column %d, row %d\n%s\n", what, column, row, con.screen().c_str());
    abort();
}

// The screen the file box alone leaves: an empty file.
const Screen& empty_box() {
    static const Screen s = [] {
        HeadlessConsole con;
        draw_frame(3, 8, 78, 18, 0x1E, 0);
        return read_screen(con);
    }();
    return s;
}

// The lines a text read shows, by the reading rules: CR LF is one newline, a line ends
// at a newline (not kept) or when a character arrives while 79 are held (that one is
// dropped), line 1 is skipped, lines 2-9 are shown, an unfinished last line is not.
std::vector<std::string> shown_lines(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    int number = 0;
    auto finish = [&] {
        ++number;
        if (number >= 2) lines.push_back(line);
        line.clear();
    };
    for (size_t i = 0; i < size && number < 9; ++i) {
        uint8_t c = data[i];
        if (c == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
        if (c == '\n') {
            finish();
        } else if (line.size() == 79) {
            finish();
        } else {
            line += static_cast<char>(c);
        }
    }
    return lines;
}

bool exact_check_applies(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 || data[i] == 0x1A) return false;   // string end; DOS end of file
        if (data[i] == '\r' && !(i + 1 < size && data[i + 1] == '\n')) return false;
    }
    return true;
}

// Every input is written to customer.dat in a private directory, removed at exit.
char work_dir[] = "/tmp/wxtest-fuzz-customer-XXXXXX";

void remove_work_dir() {
    unlink((std::string(work_dir) + "/customer.dat").c_str());
    rmdir(work_dir);
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(work_dir) || chdir(work_dir) != 0) abort();
    atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FILE* f = fopen("customer.dat", "wb")) {
        if (size > 0) fwrite(data, 1, size, f);
        fclose(f);
    } else {
        abort();
    }
    const Screen& box = empty_box();
    HeadlessConsole con;
    show_customer_file();
    const Screen got = read_screen(con);

    // Outside the box's rows nothing changes; the top border stays whole, and of the
    // bottom border only the first four cells can take the end of an overlong line 9.
    for (int r = 1; r <= 25; ++r) {
        for (int c = 1; c <= 80; ++c) {
            bool fixed = r <= 8 || r >= 19 || (r == 18 && c >= 5);
            if (fixed && (got.ch[r][c] != box.ch[r][c] || got.attr[r][c] != box.attr[r][c]))
                fail("a cell outside the text area changed", c, r, con);
        }
    }

    if (!exact_check_applies(data, size)) return 0;
    Screen want = box;
    const std::vector<std::string> lines = shown_lines(data, size);
    for (size_t k = 0; k < lines.size(); ++k) {
        int row = static_cast<int>(k) + 10;
        int col = 6;
        for (char ch : lines[k]) {
            if (col > 80) {
                col = 1;
                ++row;
            }
            want.ch[row][col] = static_cast<uint8_t>(ch);
            want.attr[row][col] = 0x1F;
            ++col;
        }
    }
    for (int r = 9; r <= 18; ++r)
        for (int c = 1; c <= 80; ++c) {
            if (got.ch[r][c] != want.ch[r][c]) fail("a character differs from the file's line", c, r, con);
            if (got.attr[r][c] != want.attr[r][c]) fail("an attribute differs", c, r, con);
        }
    return 0;
}
