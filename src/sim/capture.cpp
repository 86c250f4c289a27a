#include "sim/capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/output_target.h"
#include "platform/pipe_writer.h"
#include "sim/bench_config.h"
#include "sim/wx7300.h"

namespace {

// The file's layout, in the host's byte order (a reader tells it by the magic number):
// a file header, then each record's header and its bytes.
constexpr uint32_t nanosecond_magic = 0xa1b23c4d;   // timestamps in nanoseconds
struct FileHeader {
    uint32_t magic = nanosecond_magic;
    uint16_t version_major = PCAP_VERSION_MAJOR;
    uint16_t version_minor = PCAP_VERSION_MINOR;
    int32_t zone = 0;   // timestamps are UTC
    uint32_t accuracy = 0;
    uint32_t snap_length = PcapCapture::snap_length;
    uint32_t link_type = DLT_EN10MB;
};
struct RecordHeader {
    uint32_t seconds;
    uint32_t nanoseconds;
    uint32_t captured;   // the bytes that follow
    uint32_t length;     // the frame's length on the wire
};
static_assert(sizeof(FileHeader) == 24 && sizeof(RecordHeader) == 16);
constexpr size_t largest_record = sizeof(RecordHeader) + PcapCapture::snap_length;

// The records that are whole in the first size bytes of data, which starts at a record.
struct WholeRecords {
    size_t bytes = 0;
    uint64_t frames = 0;
};
WholeRecords whole_records(const char* data, size_t size) {
    WholeRecords whole;
    while (size - whole.bytes >= sizeof(RecordHeader)) {
        RecordHeader header;
        std::memcpy(&header, data + whole.bytes, sizeof header);
        const size_t record = sizeof header + header.captured;
        if (size - whole.bytes < record) break;
        whole.bytes += record;
        ++whole.frames;
    }
    return whole;
}

// 0, or the errno of the write that failed (EIO for a write that took nothing).
int write_all(int fd, const char* data, size_t size, size_t& done) {
    for (done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else return n < 0 ? errno : EIO;
    }
    return 0;
}

output_target::WaitEnds pipe_waits(bool signals_give_way) {
    output_target::WaitEnds ends;
    ends.stall = std::chrono::nanoseconds(PcapCapture::reader_stall_ns);
    ends.signals_give_way = signals_give_way;
    return ends;
}

bool pipe_went_on(output_target::Waited waited) {
    return waited == output_target::Waited::Done || waited == output_target::Waited::GaveWay;
}

// A regular file, a missing name, or a named pipe something reads.
constexpr output_target::Accepts capture_accepts{.fifo = true};

std::string refusal(const std::string& path, const std::string& why) {
    return printable("cannot create the capture file " + path + ": " + why);
}

}   // namespace

bool PcapCapture::check_target(const std::string& path, output_target::Target& target, std::string& error) {
    std::string why;
    if (output_target::check("pcap=", path, capture_accepts, target, why)) return true;
    error = refusal(path, why);
    return false;
}

std::shared_ptr<PcapCapture> PcapCapture::create(const std::string& path, uint64_t epoch_ns,
                                                 std::string& error) {
    output_target::Target target;
    if (!check_target(path, target, error)) return nullptr;
    return create(target, epoch_ns, error);
}

// Records, whole, in the order they were recorded.
struct PcapCapture::Block {
    static constexpr size_t capacity = block_bytes + largest_record;   // a record always fits
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(capacity);
    size_t size = 0;
    uint64_t frames = 0;

    void put(const void* data, size_t n) {
        std::memcpy(bytes.get() + size, data, n);
        size += n;
    }
    void empty() { size = frames = 0; }
};

// Writes a file's blocks, in the order they are handed to it, on a thread of its own, and
// gives them back to be filled again. A write that fails ends the writing: the blocks
// after it are given back unwritten, and what the file holds in whole records is known.
// The thread takes no signals: they reach the simulation's thread, whose waits they end.
class PcapCapture::FileWriter {
public:
    FileWriter(int fd, uint64_t bytes_written) : fd_(fd), whole_bytes_(bytes_written) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~FileWriter() { finish(); }

    // Hands over a block to be written and returns one to fill: one written already, or a
    // new one while fewer than file_blocks_waiting are out; else it waits for the disk.
    std::unique_ptr<Block> hand(std::unique_ptr<Block> full) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(full));
        handed_.notify_one();
        if (empty_.empty() && made_ < file_blocks_waiting) {
            ++made_;
            return std::make_unique<Block>();
        }
        written_.wait(lock, [&] { return !empty_.empty(); });
        std::unique_ptr<Block> block = std::move(empty_.back());
        empty_.pop_back();
        return block;
    }
    // Until every block handed over is written, or the writing failed.
    void wait_written() {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [&] { return queue_.empty() && !writing_; });
    }
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        handed_.notify_one();
        thread_.join();
    }
    int error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // What the file holds in whole records, once every block is written.
    uint64_t whole_bytes() {
        std::lock_guard lock(mutex_);
        return whole_bytes_;
    }
    uint64_t whole_frames() {
        std::lock_guard lock(mutex_);
        return whole_frames_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            handed_.wait(lock, [&] { return !queue_.empty() || finishing_; });
            if (queue_.empty()) return;
            std::unique_ptr<Block> block = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            const bool failed = error_ != 0;
            lock.unlock();
            size_t done = 0;
            const int error = failed ? 0 : write_all(fd_, block->bytes.get(), block->size, done);
            const WholeRecords whole = error == 0 ? WholeRecords{block->size, block->frames}
                                                  : whole_records(block->bytes.get(), done);
            lock.lock();
            if (!failed) {
                error_ = error;
                whole_bytes_ += whole.bytes;
                whole_frames_ += whole.frames;
            }
            block->empty();
            empty_.push_back(std::move(block));
            writing_ = false;
            written_.notify_all();
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable handed_, written_;
    std::deque<std::unique_ptr<Block>> queue_;    // handed over, to be written in this order
    std::vector<std::unique_ptr<Block>> empty_;   // written, to be filled again
    size_t made_ = 1;                             // the capture's first block among them
    bool writing_ = false;                        // the thread holds a block
    bool finishing_ = false;
    int error_ = 0;   // errno of the write that failed
    uint64_t whole_bytes_;
    uint64_t whole_frames_ = 0;
    std::thread thread_;   // last: it starts once the rest is made
};

PcapCapture::PcapCapture() = default;

std::shared_ptr<PcapCapture> PcapCapture::create(output_target::Target& target, uint64_t epoch_ns,
                                                 std::string& error) {
    const std::string& path = target.path();
    // Our own descriptor, never standard output for a name of "-": that is the terminal the
    // program draws on.
    std::string why;
    const int fd = target.open_in_place(why);
    if (fd < 0) {
        error = refusal(path, why);
        return nullptr;
    }
    std::shared_ptr<PcapCapture> capture(new PcapCapture());
    capture->path_ = path;
    capture->epoch_ns_ = epoch_ns;
    capture->fd_ = fd;
    capture->regular_ = target.replaceable();
    capture->block_ = std::make_unique<Block>();
    // From here a failure leaves no file behind that was not there before.
    if (!capture->write_file_header(why)) {
        capture->release();
        target.forget_created();
        error = refusal(path, why);
        return nullptr;
    }
    if (capture->regular_) capture->writer_ = std::make_unique<FileWriter>(fd, capture->bytes_);
    error.clear();
    return capture;
}

// Written at once, so that a target that takes nothing is refused before the run.
bool PcapCapture::write_file_header(std::string& why) {
    const FileHeader header;
    const char* bytes = reinterpret_cast<const char*>(&header);
    bytes_ = sizeof header;
    if (regular_) {
        size_t done = 0;
        const int error = write_all(fd_, bytes, sizeof header, done);
        if (error != 0) why = std::strerror(error);
        return error == 0;
    }
    // A pipe is written without waiting for its reader: what it has not taken waits here.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        why = std::strerror(errno);
        return false;
    }
    pipe_ = std::make_unique<output_target::PipeWriter>(fd_, pipe_backlog_bytes);
    const output_target::Waited waited = pipe_->write(bytes, sizeof header, pipe_waits(false));
    if (waited == output_target::Waited::Done) return true;
    why = output_target::why_not_taken(waited, pipe_->error());
    return false;
}

PcapCapture::~PcapCapture() { close(); }

void PcapCapture::record(WireDirection, std::span<const uint8_t> frame, uint64_t at_ns) {
    if (fd_ < 0) return;
    const uint64_t stamp = epoch_ns_ + at_ns;
    const size_t captured = std::min(frame.size(), size_t(snap_length));
    const RecordHeader header{uint32_t(stamp / 1'000'000'000), uint32_t(stamp % 1'000'000'000),
                              uint32_t(captured), uint32_t(frame.size())};
    block_->put(&header, sizeof header);
    block_->put(frame.data(), captured);
    ++block_->frames;
    ++frames_;
    bytes_ += sizeof header + captured;
    if (pipe_) pipe_->unit_ends_at(bytes_);
    if (block_->size >= block_bytes) hand_block(false);
}

void PcapCapture::pacing_point(uint64_t host_ns, bool resting) {
    if (fd_ < 0) return;
    if (!regular_) return hand_block(resting);   // a pipe's reader watches: what there is goes out
    if (resting || host_ns - last_timed_flush_ns_ >= flush_interval_ns || host_ns < last_timed_flush_ns_) {
        last_timed_flush_ns_ = host_ns;
        hand_block(true);
    }
}

void PcapCapture::watch(const std::shared_ptr<PcapCapture>& capture, Wx7300& chip) {
    std::weak_ptr<PcapCapture> weak = capture;
    chip.add_wire_observer([weak](WireDirection d, std::span<const uint8_t> frame, uint64_t at_ns) {
        if (const auto c = weak.lock()) c->record(d, frame, at_ns);
    });
}

// A file's block goes to its thread (and wait: the file holds every record so far once
// this returns); a pipe's is offered to its reader (and wait: the reader is given all
// that waits), a signal ending the wait so that the program can answer it.
void PcapCapture::hand_block(bool wait) {
    if (regular_) {
        if (block_->size > 0) block_ = writer_->hand(std::move(block_));
        if (wait) writer_->wait_written();
        if (const int error = writer_->error()) stop(std::strerror(error));
        return;
    }
    output_target::Waited waited = output_target::Waited::Done;
    if (block_->size > 0) waited = pipe_->write(block_->bytes.get(), block_->size, pipe_waits(true));
    else if (!pipe_->offer()) waited = output_target::Waited::WriteFailed;
    block_->empty();
    if (pipe_went_on(waited) && wait) waited = pipe_->wait(0, pipe_waits(true));
    if (!pipe_went_on(waited)) stop(output_target::why_not_taken(waited, pipe_->error()));
}

// What reached a file before the failure may end inside a record: the file is cut back to
// the last record that is whole, and what waits is dropped. A pipe cannot be cut back; the
// frames it holds are those its reader took whole.
void PcapCapture::stop(const std::string& reason) {
    if (regular_) {
        writer_->finish();
        (void)!::ftruncate(fd_, off_t(writer_->whole_bytes()));
        frames_ = writer_->whole_frames();
    } else {
        frames_ = pipe_->whole_units();
    }
    failure_ = printable("the capture to " + path_ + " stopped: ") + reason + "; it holds the first " +
               std::to_string(frames_) + (frames_ == 1 ? " frame" : " frames");
    release();
}

void PcapCapture::release() {
    writer_.reset();   // its thread ended first
    if (pipe_) pipe_->release();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    block_.reset();
}

void PcapCapture::close() {
    if (fd_ >= 0) hand_block(regular_);   // may stop the capture, which releases it
    if (fd_ >= 0 && pipe_) {
        // The end: the reader is given all that waits, whatever signal comes meanwhile.
        const output_target::Waited waited = pipe_->wait(0, pipe_waits(false));
        if (waited != output_target::Waited::Done) stop(output_target::why_not_taken(waited, pipe_->error()));
    }
    release();
}
