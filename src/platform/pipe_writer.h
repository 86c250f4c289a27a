// A pipe (a named pipe, a standard output that is one) written without waiting for its
// reader: what the reader has not taken yet waits here, after what waited already, and is
// offered again at each write. Past backlog_limit the writer waits as long as the reader
// takes something; a reader that takes nothing for the stall time stops the wait, so a
// reader that stopped reading never holds the writer. The writer counts the whole units
// (a record, a line) its reader has taken, so an output that stops can say what the
// reader holds: the units before a cut that no reader can tell from the end of a unit.
//
// Part of the small host library of output_target: the simulated bench's capture and the
// batch's reports share it; program code never includes it.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace output_target {

// What ends a wait for the reader besides the reader taking all it is to take.
struct WaitEnds {
    std::chrono::nanoseconds stall{std::chrono::seconds(1)};   // the reader took nothing that long
    bool signals_give_way = false;   // a signal to this thread ends the wait (what waits stays)
    const volatile std::sig_atomic_t* stop = nullptr;   // non-zero: a stop was asked
    // With a stop asked, the wait ends at the time this gives rather than at once.
    std::chrono::steady_clock::time_point (*until_after_stop)() = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;   // no wait goes past it
};

// A writer that waits as long as its reader takes something, as a plain write would: a
// pager, a person reading. With a stop asked, until the time until_after_stop gives.
inline WaitEnds waits_for_the_reader(const volatile std::sig_atomic_t* stop = nullptr,
                                     std::chrono::steady_clock::time_point (*until_after_stop)() = nullptr) {
    WaitEnds ends;
    ends.stall = std::chrono::nanoseconds::max();
    ends.stop = stop;
    ends.until_after_stop = until_after_stop;
    return ends;
}

enum class Waited {
    Done,            // what was to be taken has been
    GaveWay,         // a signal came (signals_give_way); what waits is offered again later
    ReaderStalled,   // the reader took nothing for the stall time
    Stopped,         // *stop was set
    PastDeadline,    // the deadline came
    WriteFailed,     // the write failed: error() says why
};

class PipeWriter {
public:
    // fd is the caller's, opened with O_NONBLOCK; never closed here.
    PipeWriter(int fd, size_t backlog_limit) : fd_(fd), backlog_limit_(backlog_limit) {}

    // Puts bytes after what waits and offers the pipe what it takes now; past the backlog's
    // limit, waits until the reader has taken it down to the limit.
    Waited write(const char* data, size_t size, const WaitEnds& ends);
    // Records that a unit ends this many bytes into all that was (or will be) written.
    void unit_ends_at(uint64_t offset);
    void unit_ends_here() { unit_ends_at(written_); }
    // Offers the pipe what waits, without waiting; false when the write failed.
    bool offer();
    // Waits until at most keep bytes wait (0: the reader has it all).
    Waited wait(size_t keep, const WaitEnds& ends);
    void release();   // drops what waits; nothing more is written

    size_t waiting() const { return backlog_.size() - backlog_start_; }
    uint64_t taken() const { return written_ - waiting(); }
    uint64_t whole_units() const { return whole_units_; }   // those the reader has taken whole
    int error() const { return error_; }

private:
    void count_taken_units();

    int fd_;
    size_t backlog_limit_;
    std::string backlog_;   // from backlog_start_ on
    size_t backlog_start_ = 0;
    uint64_t written_ = 0;   // bytes handed to write() in all
    std::deque<uint64_t> unit_ends_;
    uint64_t whole_units_ = 0;
    int error_ = 0;   // errno of the write that failed
};

// Why an output to a pipe ended early, in the words its message uses; nullptr for Done and
// GaveWay.
const char* why_not_taken(Waited waited, int error);

// A descriptor of its own on the pipe that fd writes to, written without waiting: opened
// again through /proc, as a description of its own (the flag on a shared one would make
// its other holders' writes fail). -1 when fd is no pipe or cannot be opened so.
int own_pipe_without_waiting(int fd);

// Writes text whole to a pipe descriptor opened without waiting, waiting for its reader as
// ends say; false and why when it could not.
bool write_whole_to_pipe(int fd, const std::string& text, const WaitEnds& ends, std::string& why);

}   // namespace output_target
