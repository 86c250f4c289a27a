/*
 * Feeds a non-blocking pipe from a backlog held in memory, so a slow reader delays the caller only
 * once too much is waiting. New bytes join the end of the backlog, offer() pushes what the pipe
 * accepts, and wait() polls for room and offers again until the backlog is small enough or an end
 * condition comes. Progress is derived from bytes handed in less bytes still waiting, and that
 * figure decides which units count as taken.
 */
#include "platform/pipe_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace output_target {

namespace {

using Clock = std::chrono::steady_clock;

// A signal interrupts a wait only in the thread it reaches: a stop flag is looked at this often.
constexpr std::chrono::milliseconds stop_look{20};
// Caps each poll so its int timeout cannot overflow when the stall time is nanoseconds::max().
constexpr std::chrono::milliseconds longest_poll{1000};

}   // namespace

Waited PipeWriter::write(const char* data, size_t size, const WaitEnds& ends) {
    backlog_.append(data, size);
    written_ += size;
    if (!offer()) return Waited::WriteFailed;
    return waiting() > backlog_limit_ ? wait(backlog_limit_, ends) : Waited::Done;
}

// A full pipe still returns true; callers learn of the remainder from waiting().
bool PipeWriter::offer() {
    while (waiting() > 0) {
        const ssize_t n = ::write(fd_, backlog_.data() + backlog_start_, waiting());
        if (n > 0) {
            backlog_start_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;   // the pipe is full
        // A write that returns 0 sets no errno, so EIO stands in.
        error_ = n < 0 ? errno : EIO;
        return false;
    }
    if (waiting() == 0) {
        backlog_.clear();
        backlog_start_ = 0;
    } else if (backlog_start_ >= backlog_.size() / 2) {
        // Moved down once half of it is gone: each byte is moved at most once on average.
        backlog_.erase(0, backlog_start_);
        backlog_start_ = 0;
    }
    count_taken_units();
    return true;
}

Waited PipeWriter::wait(size_t keep, const WaitEnds& ends) {
    auto last_taken = Clock::now();
    std::optional<Clock::time_point> deadline = ends.deadline;
    while (waiting() > keep) {
        if (ends.stop != nullptr && *ends.stop != 0) {
            if (ends.until_after_stop == nullptr) return Waited::Stopped;
            const Clock::time_point until = ends.until_after_stop();
            // Asked again on each round, but the minimum means the deadline can only move earlier.
            deadline = deadline ? std::min(*deadline, until) : until;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return Waited::PastDeadline;
        const auto waited = now - last_taken;
        if (waited >= ends.stall) return Waited::ReaderStalled;
        // In slices: the stall may be for ever, and a stop is looked at this often.
        auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(ends.stall - waited), longest_poll);
        // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin.
        if (deadline) left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        if (ends.stop != nullptr) left = std::min(left, stop_look);
        pollfd target{fd_, POLLOUT, 0};
        const int ready = ::poll(&target, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) {
            // The program has a signal to serve at its next interrupt point.
            if (ends.signals_give_way) return Waited::GaveWay;
            continue;
        }
        if (ready < 0) {
            error_ = errno;
            return Waited::WriteFailed;
        }
        if (ready == 0) continue;
        const size_t before = waiting();
        if (!offer()) return Waited::WriteFailed;
        // Only bytes actually taken restart the stall time; a ready poll alone does not.
        if (waiting() < before) last_taken = Clock::now();
    }
    return Waited::Done;
}

void PipeWriter::release() {
    // With 100 bytes written and 30 waiting, written_ becomes 70, so taken() is 70 before and
    // after.
    written_ -= waiting();   // what the reader took stays taken
    std::string().swap(backlog_);
    backlog_start_ = 0;
    unit_ends_.clear();
}

// Offsets must not decrease, because counting stops at the first end not yet reached.
void PipeWriter::unit_ends_at(uint64_t offset) {
    unit_ends_.push_back(offset);
    count_taken_units();
}

void PipeWriter::count_taken_units() {
    const uint64_t taken_bytes = taken();
    // With ends at 10, 20 and 30 and 25 bytes taken, two units are counted and 30 stays queued.
    for (; !unit_ends_.empty() && unit_ends_.front() <= taken_bytes; unit_ends_.pop_front()) ++whole_units_;
}

const char* why_not_taken(Waited waited, int error) {
    switch (waited) {
    case Waited::ReaderStalled: return "its reader stopped reading";
    case Waited::Stopped: return "the run was stopped before its reader had taken it all";
    case Waited::PastDeadline: return "its reader had not taken it all when the run had to end";
    case Waited::WriteFailed: return std::strerror(error != 0 ? error : EIO);
    case Waited::Done:
    case Waited::GaveWay: break;
    }
    return nullptr;
}

int own_pipe_without_waiting(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat reopened {};
    // Device and inode confirm that the reopened name is the same pipe; the caller must close the
    // returned descriptor.
    if (own >= 0 && ::fstat(own, &reopened) == 0 && reopened.st_dev == st.st_dev &&
        reopened.st_ino == st.st_ino)
        return own;
    if (own >= 0) ::close(own);
    return -1;
}

bool write_whole_to_pipe(int fd, const std::string& text, const WaitEnds& ends, std::string& why) {
    // The limit equals the text's size, so write() never waits here; the loop's wait(0) does, and
    // resumes after a signal.
    PipeWriter pipe(fd, text.size());
    Waited waited = pipe.write(text.data(), text.size(), ends);
    while (waited == Waited::Done || waited == Waited::GaveWay) {
        if (pipe.waiting() == 0) return true;
        waited = pipe.wait(0, ends);
    }
    // The loop leaves only with outcomes that have a message, so no null pointer is assigned to
    // the string.
    why = why_not_taken(waited, pipe.error());
    return false;
}

}   // namespace output_target
