/*
 * Draws a status line that overwrites itself on a terminal and writes nothing when the stream is
 * not one. Each drawing begins with a carriage return and ends by erasing to the end of the line,
 * so a shorter text leaves no remains of a longer one. For several sockets, started() and ended()
 * record where each one stands, show() turns that into step texts and the longest time left, and
 * fitted() cuts the result to the terminal's width before the shared Progress object prints it.
 * started() redraws at once, while ended() leaves that to the next show().
 */
#include "batch/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace batch {

// The terminal check is made once, here, and the clock behind show()'s estimate starts here too,
// so time spent before the first step counts into the pace.
Progress::Progress(std::FILE* err)
    : err_(err), terminal_(isatty(fileno(err)) != 0), start_(std::chrono::steady_clock::now()) {}

void Progress::show(uint64_t step, uint64_t total) {
    if (!terminal_) return;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (total == 0) {
        std::fprintf(err_, "\r  step %llu, until a step fails\x1b[K", static_cast<unsigned long long>(step));
    } else if (step <= 1) {
        std::fprintf(err_, "\r  step %llu of %llu\x1b[K", static_cast<unsigned long long>(step),
                     static_cast<unsigned long long>(total));
    } else {
        // The steps done so far set the pace of the rest.
        const double left = spent / double(step - 1) * double(total - step + 1);
        // At step 3 of 8 after 20 s, two steps are done at 10 s each and six remain, the current
        // one included: 60 s. The unsigned difference needs step to be no larger than total.
        std::fprintf(err_, "\r  step %llu of %llu, about %.0f s left\x1b[K",
                     static_cast<unsigned long long>(step), static_cast<unsigned long long>(total), left);
    }
    std::fflush(err_);
    shown_ = true;
}

void Progress::show_text(const std::string& text) {
    if (!terminal_) return;
    std::fprintf(err_, "\r  %s\x1b[K", text.c_str());
    std::fflush(err_);
    shown_ = true;
}

// shown_ makes a second call in a row write nothing.
void Progress::clear() {
    if (!terminal_ || !shown_) return;
    std::fprintf(err_, "\r\x1b[K");
    std::fflush(err_);
    shown_ = false;
}

}   // namespace batch

namespace batch {

SocketProgress::SocketProgress(Progress& line, std::vector<uint16_t> sockets, uint64_t steps, uint32_t repeat)
    : line_(line), bases_(std::move(sockets)), sockets_(bases_.size()), steps_(steps), repeat_(repeat) {}

void SocketProgress::started(size_t socket, uint32_t iteration, uint32_t plan_step) {
    Socket& s = sockets_.at(socket);
    // Number is 0 only before a socket's first step; restarting the clock later would make its
    // pace look too fast.
    if (s.number == 0) s.first = std::chrono::steady_clock::now();
    // Numbers run on across iterations: with 8 steps, iteration 2 and step 3 give 11. Iterations
    // count from 1, since 0 would wrap around.
    s.number = uint64_t(iteration - 1) * steps_ + plan_step;
    s.running = true;
    show();
}

void SocketProgress::ended(size_t socket) { sockets_.at(socket).running = false; }

void SocketProgress::show() {
    if (!line_.active()) return;
    const uint64_t total = repeat_ == 0 ? 0 : steps_ * repeat_;
    const auto now = std::chrono::steady_clock::now();
    // Each socket as "300 3/8", and as "300 3" where that is too long for the line.
    std::vector<std::string> full, short_parts;
    double slowest = 0;
    for (size_t i = 0; i < sockets_.size(); ++i) {
        const Socket& s = sockets_[i];
        char part[32], brief[32];
        if (s.number == 0) std::snprintf(part, sizeof part, "%X -", bases_[i]);
        else if (!s.running && total != 0 && s.number >= total)
            std::snprintf(part, sizeof part, "%X end", bases_[i]);
        else if (total == 0)
            std::snprintf(part, sizeof part, "%X %llu", bases_[i], (unsigned long long)s.number);
        else
            std::snprintf(part, sizeof part, "%X %llu/%llu", bases_[i], (unsigned long long)s.number,
                          (unsigned long long)total);
        std::snprintf(brief, sizeof brief, "%s", part);
        // Texts without a slash, such as "300 -" or "300 end", stay the same in the brief form.
        if (char* slash = std::strchr(brief, '/')) *slash = '\0';
        full.emplace_back(part);
        short_parts.emplace_back(brief);
        // The steps a socket has done so far set the pace of its rest.
        const uint64_t done = s.number == 0 ? 0 : s.number - (s.running ? 1 : 0);
        // A running step is not yet done: step 3 of 8 counts as 2 while it runs and as 3 once
        // ended. A socket that has finished all its steps adds 0, so it never holds up the
        // estimate.
        if (done != 0 && total != 0) {
            const double spent = std::chrono::duration<double>(now - s.first).count();
            slowest = std::max(slowest, spent / double(done) * double(total - done));
        }
    }
    char left[64] = "";
    if (slowest > 0) std::snprintf(left, sizeof left, ", about %.0f s left", slowest);
    char of[32] = "";
    if (total != 0) std::snprintf(of, sizeof of, " of %llu", (unsigned long long)total);
    line_.show_text(fitted(full, short_parts, of, left));
}

// The line within the terminal's 80 columns (the two blanks before it, and one to spare):
// the sockets' steps with their totals, else without them and the total once, else as
// many sockets as fit.
std::string SocketProgress::fitted(const std::vector<std::string>& full,
                                   const std::vector<std::string>& brief, const std::string& of,
                                   const std::string& left) {
    constexpr size_t width = 77;
    auto joined = [](const std::vector<std::string>& parts, size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += (i == 0 ? "" : "  ") + parts[i];
        return text;
    };
    const std::string whole = joined(full, full.size()) + left;
    if (whole.size() <= width) return whole;
    // Sockets are dropped from the end until the line fits, and " ..." marks the cut, as in "300 3
    // 310 3 ... (of 8)".
    for (size_t count = brief.size(); count > 0; --count) {
        const std::string text = joined(brief, count) + (count < brief.size() ? " ..." : "") +
                                 (of.empty() ? "" : " (" + of.substr(1) + ")") + left;
        if (text.size() <= width) return text;
    }
    // Not even one socket fits: the time left stands alone, without its leading comma and blank.
    return left.empty() ? "" : left.substr(2);
}

}   // namespace batch
