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
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include "sim/cable.h"

class Wx7300;
namespace output_target {
class Target;
}
struct pcap;
struct pcap_dumper;

class PcapCapture {
public:
    static constexpr int snap_length = 65535;   // longer frames are cut to this
    // Records reach the file in blocks of whole records: a block is written once it holds
    // at least block_bytes, at a pacing point of the PC (pacing_point) once flush_interval_ns
    // of the host's time has passed since the last one was (at every one for a named pipe
    // or another reader that watches the frames live), and when the file is closed. The
    // stream's own buffer holds a block and the largest record after it, so the stream
    // never writes part of a record by itself.
    static constexpr uint64_t block_bytes = 64 * 1024;
    static constexpr uint64_t flush_interval_ns = 1'000'000'000;
    static constexpr size_t stream_buffer_bytes = 2 * block_bytes + 16 + snap_length;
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

    ~PcapCapture();   // closes the file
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
    void flush();
    void close();   // idempotent; later records are dropped

    bool is_open() const { return dumper_ != nullptr; }
    const std::string& path() const { return path_; }
    uint64_t frames_written() const { return frames_; }
    // A write failed (disk full, file-size limit, the pipe's reader gone or stopped
    // reading): the capture stopped there, a file cut back to its last whole record so
    // that every reader takes it without a truncation warning, and later frames are
    // dropped. Says so with the file, the reason and the frames it holds (a pipe's: those
    // its reader has whole); empty while the capture is well.
    const std::string& failure() const { return failure_; }

private:
    PcapCapture() = default;
    bool check_written();       // false after stopping on a failed write
    void stop();                // on the failed write write_error_ or reader_stalled_ says
    void release();             // the stream and the descriptor closed, nothing more written
    void note_stream_error();   // write_error_ from a stream that failed
    // A pipe's stream's writes: a block of whole records handed on (-1: the write failed).
    static ssize_t write_to_target(void* self, const char* data, size_t size);
    ssize_t take_block(const char* data, size_t size);
    ssize_t write_without_waiting(const char* data, size_t size);   // bytes taken, or -1
    bool write_backlog();   // a pipe: what it takes now; false when the write failed
    // A pipe: waits until at most keep bytes wait in the backlog. False when the reader
    // stalled or the write failed; true as well when a signal came and signals_give_way.
    bool wait_for_reader(size_t keep, bool signals_give_way);
    size_t backlog_size() const { return backlog_.size() - backlog_start_; }
    void count_delivered();   // records whose end has reached the target are safe

    std::string path_;
    pcap* pcap_ = nullptr;   // the dead handle that sets link type and precision
    pcap_dumper* dumper_ = nullptr;
    std::FILE* file_ = nullptr;   // the dumper's stream: on a file's descriptor, a pipe's to take_block
    std::unique_ptr<char[]> stream_buffer_;   // the stream's buffer, freed after the stream is closed
    int fd_ = -1;                             // the target's descriptor (a pipe's without waiting)
    bool regular_ = false;                    // a regular file, which can be cut back
    // Bytes and frames handed to the stream; bytes the stream has handed on (the last
    // flush); bytes and frames known to have reached the target (written to the file or
    // taken into the pipe); the end of every record after those.
    uint64_t bytes_ = 0;
    uint64_t flushed_bytes_ = 0;
    uint64_t delivered_bytes_ = 0;
    uint64_t safe_bytes_ = 0;
    uint64_t safe_frames_ = 0;
    std::vector<uint64_t> unsafe_ends_;   // from unsafe_start_ on
    size_t unsafe_start_ = 0;
    // A pipe's bytes not yet taken, from backlog_start_ on.
    std::vector<char> backlog_;
    size_t backlog_start_ = 0;
    int write_error_ = 0;           // errno of the write that failed
    bool reader_stalled_ = false;   // or: the pipe's reader took nothing for reader_stall_ns
    std::string failure_;
    uint64_t epoch_ns_ = 0;
    uint64_t frames_ = 0;
    uint64_t last_timed_flush_ns_ = 0;   // the host's time of the last pacing point that wrote
};
