/*
 * Draws a progress line that overwrites itself, and estimates the time left from the average pace
 * since construction. Drawing and clearing share a flag, so a clear erases only a line that is on
 * display, and both do nothing when the stream is no terminal.
 */
#include "batch/progress.h"

#include <unistd.h>

namespace batch {

Progress::Progress(std::FILE* err)
    : err_(err), terminal_(isatty(fileno(err)) != 0), start_(std::chrono::steady_clock::now()) {}

void Progress::show(uint64_t step, uint64_t total) {
    if (!terminal_) return;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (total == 0) {
        std::fprintf(err_, "\r  step %llu, until a step fails\x1b[K", static_cast<unsigned long long>(step));
    } else if (step <= 1) {
        // On the first step nothing is finished yet, so there is no pace to work from and the
        // division below would be by zero.
        std::fprintf(err_, "\r  step %llu of %llu\x1b[K", static_cast<unsigned long long>(step),
                     static_cast<unsigned long long>(total));
    } else {
        // The steps done so far set the pace of the rest.
        const double left = spent / double(step - 1) * double(total - step + 1);
        // At step 5 of 10 after 40 s, four finished steps took 10 s each and six remain, counting
        // the current one: about 60 s.
        std::fprintf(err_, "\r  step %llu of %llu, about %.0f s left\x1b[K",
                     static_cast<unsigned long long>(step), static_cast<unsigned long long>(total), left);
    }
    std::fflush(err_);
    shown_ = true;
}

void Progress::clear() {
    if (!terminal_ || !shown_) return;
    std::fprintf(err_, "\r\x1b[K");
    std::fflush(err_);
    shown_ = false;
}

}   // namespace batch
