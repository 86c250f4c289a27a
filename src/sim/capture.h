// A capture of the wire in a pcap file, the format tcpdump and Wireshark read: Ethernet
// link type, nanosecond timestamps. Each frame is recorded as it travelled, FCS included,
// so a frame whose FCS is wrong (noise on the wire, or CRC generation turned off in the
// transmit control) shows as such; a reader has to be told that Ethernet frames carry
// their FCS before it checks it.
//
// What is recorded is what the chip's wire observers see: every frame an adapter puts
// on the wire, at the end of its transmission, and every frame that reaches its receiver
// (from the cable, the transceiver's echo, or an internal loopback), at its arrival and
// before the receive filters. A frame that goes out and comes back is in the file twice.
// The file format has no direction field: a frame received follows the one it answers.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include "sim/cable.h"

class Wx7300;
namespace output_target {
class Target;
class PipeWriter;
}   // namespace output_target

class PcapCapture {
public:
    static constexpr int snap_length = 65535;   // longer frames are cut to this
    // Records are put into blocks of whole records, and a block goes to the target once it
    // holds at least block_bytes, at a pacing point of the PC (pacing_point) once
    // flush_interval_ns of the host's time has passed since the last one was (at every one
    // for a named pipe or another reader that watches the frames live), and when the file
    // is closed. A file's full blocks are written by a thread of the capture's own, off the
    // simulation's path, up to file_blocks_waiting at a time (past that the recording waits
    // for the disk); at a timed or resting pacing point and on closing the capture waits
    // until the file holds every record so far.
    static constexpr size_t block_bytes = 1024 * 1024;
    static constexpr uint64_t flush_interval_ns = 1'000'000'000;
    static constexpr size_t file_blocks_waiting = 8;
    // A named pipe is written without waiting: what its reader has not taken yet waits
    // in the capture, up to pipe_backlog_bytes. Past that the simulation waits for the
    // reader as long as it takes something; once it has taken nothing for
    // reader_stall_ns, the capture stops and the run goes on. A rest of the program (a
    // key wait) and the end of the capture give the reader what waits, with the same
    // bound.
    static constexpr size_t pipe_backlog_bytes = 4 * 1024 * 1024;
    static constexpr uint64_t reader_stall_ns = 1'000'000'000;

    // Creates the file at path, or replaces a regular file there (as tcpdump -w does); a
    // name of "-" is a file of that name, not standard output. A named pipe is written to
    // when something reads it. What is refused is output_target's rule for every output
    // (a symbolic link, a terminal or other device, a directory, "customer.dat", a named
    // pipe that nothing reads). epoch_ns is the calendar time, in nanoseconds
    // since 1970, at which the PC's clock read zero: a frame seen at at_ns is stamped
    // epoch_ns + at_ns. Returns nullptr and a message naming the file when it cannot be
    // had.
    static std::shared_ptr<PcapCapture> create(const std::string& path, uint64_t epoch_ns,
                                               std::string& error);
    // The same in two halves, so that a program can refuse a target before it knows it
    // will run and open it only once it does: the look at what path is (nothing opened
    // for writing), then the file made from the target.
    static bool check_target(const std::string& path, output_target::Target& target, std::string& error);
    static std::shared_ptr<PcapCapture> create(output_target::Target& target, uint64_t epoch_ns,
                                               std::string& error);

    ~PcapCapture();   // closes the file, as close() does
    PcapCapture(const PcapCapture&) = delete;
    PcapCapture& operator=(const PcapCapture&) = delete;

    void record(WireDirection direction, std::span<const uint8_t> frame, uint64_t at_ns);
    // A pacing point of the PC, host_ns on the host's clock (any clock that does not run
    // backwards); resting: the program waits for a person there, and what is buffered goes
    // out now.
    void pacing_point(uint64_t host_ns, bool resting);
    // Makes the chip report its wire to this capture for as long as the capture lives;
    // after close() or destruction the chip's reports are dropped.
    static void watch(const std::shared_ptr<PcapCapture>& capture, Wx7300& chip);
    void close();   // idempotent; later records are dropped

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    uint64_t frames_written() const { return frames_; }
    // A write failed (disk full, file-size limit, the pipe's reader gone or stopped
    // reading): the capture stopped there, a file cut back to its last whole record so
    // that every reader takes it without a truncation warning, and later frames are
    // dropped. Says so with the file, the reason and the frames it holds (a pipe's: those
    // its reader has whole); empty while the capture is well.
    const std::string& failure() const { return failure_; }

private:
    class FileWriter;   // a file's thread that writes its blocks
    struct Block;

    PcapCapture();
    bool write_file_header(std::string& why);
    void hand_block(bool wait_until_written);   // the block so far goes to the target
    void stop(const std::string& reason);       // on a failed write, with its reason
    void release();                             // nothing more written, the descriptor closed

    std::string path_;
    int fd_ = -1;
    bool regular_ = false;           // a regular file, written by writer_; else a pipe, by pipe_
    std::unique_ptr<Block> block_;   // the records not yet handed on
    std::unique_ptr<FileWriter> writer_;
    std::unique_ptr<output_target::PipeWriter> pipe_;
    uint64_t bytes_ = 0;   // handed to the block, the file header included
    std::string failure_;
    uint64_t epoch_ns_ = 0;
    uint64_t frames_ = 0;
    uint64_t last_timed_flush_ns_ = 0;   // the host's time of the last pacing point that wrote
};
