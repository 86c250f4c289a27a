// The progress line on a terminal's standard error: step i of n and the time left,
// redrawn in place. Nothing at all when standard error is not a terminal.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace batch {

class Progress {
public:
    explicit Progress(std::FILE* err);
    // total 0: the plan repeats without a bound.
    void show(uint64_t step, uint64_t total);
    void clear();   // before anything else is written to the terminal
    bool active() const { return terminal_; }

private:
    std::FILE* err_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

}   // namespace batch
