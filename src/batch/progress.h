// The progress line on a terminal's standard error: step i of n and the time left,
// redrawn in place. Nothing at all when standard error is not a terminal.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace batch {

class Progress {
public:
    explicit Progress(std::FILE* err);
    // total 0: the plan repeats without a bound.
    void show(uint64_t step, uint64_t total);
    void clear();                              // before anything else is written to the terminal
    void show_text(const std::string& text);   // a line of its own, as show() draws its own
    bool active() const { return terminal_; }

private:
    std::FILE* err_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

// The progress line of a fixture tested at once: each socket's step ("310 3/8"; "-" before
// its first, "end" after its last) and the time left of the slowest socket, each socket's
// left time from its own pace so far.
class SocketProgress {
public:
    // steps: a socket's steps in one iteration; repeat 0: the plan repeats without a bound.
    SocketProgress(Progress& line, std::vector<uint16_t> sockets, uint64_t steps, uint32_t repeat);
    void started(size_t socket, uint32_t iteration, uint32_t plan_step);
    void ended(size_t socket);   // its step ended: the line is redrawn by show()
    void show();
    void clear() { line_.clear(); }

private:
    static std::string fitted(const std::vector<std::string>& full, const std::vector<std::string>& brief,
                              const std::string& of, const std::string& left);
    struct Socket {
        uint64_t number = 0;   // its step in progress, from 1; 0: none yet
        bool running = false;
        std::chrono::steady_clock::time_point first;
    };
    Progress& line_;
    std::vector<uint16_t> bases_;
    std::vector<Socket> sockets_;
    uint64_t steps_;
    uint32_t repeat_;
};

}   // namespace batch
