#include "sim/capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include "platform/output_target.h"
#include "sim/bench_config.h"
#include "sim/wx7300.h"

namespace {

constexpr uint64_t file_header_bytes = 24;     // pcap's file header
constexpr uint64_t record_header_bytes = 16;   // and each record's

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

std::shared_ptr<PcapCapture> PcapCapture::create(output_target::Target& target, uint64_t epoch_ns,
                                                 std::string& error) {
    const std::string& path = target.path();
    auto fail = [&](const std::string& why) {
        error = refusal(path, why);
        return nullptr;
    };
    // Our own descriptor, not pcap_dump_open: that one takes "-" for standard output,
    // which is the terminal the program draws on.
    std::string why;
    const int fd = target.open_in_place(why);
    if (fd < 0) return fail(why);
    const bool regular = target.replaceable();
    // From here a failure leaves no file behind that was not there before.
    auto fail_made = [&](const std::string& why) {
        ::close(fd);
        target.forget_created();
        return fail(why);
    };
    // A pipe is written without waiting for its reader: what it has not taken waits here.
    if (!regular) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return fail_made(std::strerror(errno));
    }

    std::shared_ptr<PcapCapture> capture(new PcapCapture());
    capture->path_ = path;
    capture->epoch_ns_ = epoch_ns;
    capture->fd_ = fd;
    capture->regular_ = regular;
    auto fail_capture = [&](const std::string& why) {
        capture->close();   // the descriptor with it
        target.forget_created();
        return fail(why);
    };
    // libpcap writes to a stream: a file's is on its descriptor; a pipe's hands its blocks
    // to the capture, which gives the pipe what its reader takes.
    const cookie_io_functions_t io{nullptr, &PcapCapture::write_to_target, nullptr, nullptr};
    capture->file_ = regular ? ::fdopen(fd, "wb") : ::fopencookie(capture.get(), "w", io);
    if (capture->file_ == nullptr) return fail_capture(std::strerror(errno));
    // Before the stream's first write. The stream takes the size only with a buffer of
    // our own, which outlives it: the capture owns both and closes the stream first.
    capture->stream_buffer_ = std::make_unique<char[]>(stream_buffer_bytes);
    if (std::setvbuf(capture->file_, capture->stream_buffer_.get(), _IOFBF, stream_buffer_bytes) != 0)
        return fail_capture("cannot give its stream a buffer");
    capture->pcap_ =
        pcap_open_dead_with_tstamp_precision(DLT_EN10MB, snap_length, PCAP_TSTAMP_PRECISION_NANO);
    if (capture->pcap_ == nullptr) return fail_capture("libpcap cannot make an Ethernet capture");
    capture->dumper_ = pcap_dump_fopen(capture->pcap_, capture->file_);   // writes the file header
    if (capture->dumper_ == nullptr) return fail_capture(pcap_geterr(capture->pcap_));
    capture->bytes_ = file_header_bytes;
    if (pcap_dump_flush(capture->dumper_) != 0) {
        capture->note_stream_error();
        const int e = capture->write_error_ != 0 ? capture->write_error_ : EIO;
        return fail_capture(std::strerror(e));
    }
    capture->flushed_bytes_ = capture->safe_bytes_ = file_header_bytes;
    error.clear();
    return capture;
}

PcapCapture::~PcapCapture() { close(); }

void PcapCapture::record(WireDirection, std::span<const uint8_t> frame, uint64_t at_ns) {
    if (dumper_ == nullptr) return;
    const uint64_t stamp = epoch_ns_ + at_ns;
    pcap_pkthdr header{};
    header.ts.tv_sec = time_t(stamp / 1'000'000'000);
    header.ts.tv_usec = suseconds_t(stamp % 1'000'000'000);   // nanoseconds: the handle says so
    header.len = bpf_u_int32(frame.size());
    header.caplen = bpf_u_int32(frame.size() < size_t(snap_length) ? frame.size() : size_t(snap_length));
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
    ++frames_;
    bytes_ += record_header_bytes + header.caplen;
    unsafe_ends_.push_back(bytes_);
    // A stream error inside pcap_dump, which reports nothing (the buffer is made so that
    // the stream does not write by itself, but a failure must not pass unseen).
    if (!check_written()) return;
    if (bytes_ - flushed_bytes_ >= block_bytes) flush();
}

void PcapCapture::pacing_point(uint64_t host_ns, bool resting) {
    if (dumper_ == nullptr) return;
    if (!regular_) {
        // A pipe: what there is goes out at every point, and while the program rests its
        // reader is given all that waits.
        if (bytes_ != flushed_bytes_) flush();
        else if (backlog_size() > 0 && !write_backlog()) stop();
        if (dumper_ != nullptr && resting && !wait_for_reader(0, true)) stop();
        return;
    }
    if (bytes_ == flushed_bytes_) return;
    if (resting || host_ns - last_timed_flush_ns_ >= flush_interval_ns || host_ns < last_timed_flush_ns_) {
        last_timed_flush_ns_ = host_ns;
        flush();
    }
}

bool PcapCapture::check_written() {
    if (std::ferror(file_) == 0) return true;
    note_stream_error();
    stop();
    return false;
}

void PcapCapture::watch(const std::shared_ptr<PcapCapture>& capture, Wx7300& chip) {
    std::weak_ptr<PcapCapture> weak = capture;
    chip.add_wire_observer([weak](WireDirection d, std::span<const uint8_t> frame, uint64_t at_ns) {
        if (const auto c = weak.lock()) c->record(d, frame, at_ns);
    });
}

void PcapCapture::flush() {
    if (dumper_ == nullptr) return;
    if (pcap_dump_flush(dumper_) != 0) {
        note_stream_error();
        stop();
        return;
    }
    flushed_bytes_ = bytes_;
    if (regular_) {
        delivered_bytes_ = bytes_;   // a file's stream writes all it holds, or fails
        count_delivered();
    }
}

// A file's stream fails with the write's errno; a pipe's with what take_block noted.
void PcapCapture::note_stream_error() {
    if (write_error_ == 0 && !reader_stalled_) write_error_ = errno;
}

ssize_t PcapCapture::write_to_target(void* self, const char* data, size_t size) {
    return static_cast<PcapCapture*>(self)->take_block(data, size);
}

// A pipe's stream hands on what it holds (whole records: it is flushed at their ends).
// A failure is only noted here; the capture stops once the stream has returned.
ssize_t PcapCapture::take_block(const char* data, size_t size) {
    if (backlog_size() == 0) {
        const ssize_t taken = write_without_waiting(data, size);
        if (taken < 0) return -1;
        backlog_.insert(backlog_.end(), data + taken, data + size);
    } else {
        backlog_.insert(backlog_.end(), data, data + size);   // after what waits already
        if (!write_backlog()) return -1;
    }
    if (backlog_size() > pipe_backlog_bytes && !wait_for_reader(pipe_backlog_bytes, true)) return -1;
    count_delivered();
    return ssize_t(size);
}

ssize_t PcapCapture::write_without_waiting(const char* data, size_t size) {
    size_t taken = 0;
    while (taken < size) {
        const ssize_t n = ::write(fd_, data + taken, size - taken);
        if (n > 0) {
            taken += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;   // the pipe is full
        write_error_ = n < 0 ? errno : EIO;
        return -1;
    }
    delivered_bytes_ += taken;
    return ssize_t(taken);
}

bool PcapCapture::write_backlog() {
    const ssize_t n = write_without_waiting(backlog_.data() + backlog_start_, backlog_size());
    if (n < 0) return false;
    backlog_start_ += size_t(n);
    if (backlog_size() == 0) {
        backlog_.clear();
        backlog_start_ = 0;
    } else if (backlog_start_ >= backlog_.size() / 2) {
        // Moved down once half of it is gone: each byte is moved at most once on average.
        backlog_.erase(backlog_.begin(), backlog_.begin() + std::ptrdiff_t(backlog_start_));
        backlog_start_ = 0;
    }
    count_delivered();
    return true;
}

bool PcapCapture::wait_for_reader(size_t keep, bool signals_give_way) {
    using Clock = std::chrono::steady_clock;
    const auto stall = std::chrono::nanoseconds(reader_stall_ns);
    auto last_taken = Clock::now();
    while (backlog_size() > keep) {
        const auto waited = Clock::now() - last_taken;
        if (waited >= stall) {
            reader_stalled_ = true;
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall - waited);
        pollfd target{fd_, POLLOUT, 0};
        const int ready = ::poll(&target, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) {
            // The program has a signal to serve at its next interrupt point.
            if (signals_give_way) return true;
            continue;
        }
        if (ready < 0) {
            write_error_ = errno;
            return false;
        }
        if (ready == 0) continue;
        const size_t before = backlog_size();
        if (!write_backlog()) return false;
        if (backlog_size() < before) last_taken = Clock::now();
    }
    return true;
}

void PcapCapture::count_delivered() {
    if (unsafe_start_ == unsafe_ends_.size()) return;
    size_t safe = unsafe_ends_.size();   // a file takes all that was flushed, at once
    if (unsafe_ends_.back() > delivered_bytes_)
        safe = size_t(std::upper_bound(unsafe_ends_.begin() + std::ptrdiff_t(unsafe_start_),
                                       unsafe_ends_.end(), delivered_bytes_) -
                      unsafe_ends_.begin());
    if (safe == unsafe_start_) return;
    safe_frames_ += safe - unsafe_start_;
    safe_bytes_ = unsafe_ends_[safe - 1];
    unsafe_start_ = safe;
    if (unsafe_start_ == unsafe_ends_.size()) {
        unsafe_ends_.clear();
        unsafe_start_ = 0;
    } else if (unsafe_start_ >= unsafe_ends_.size() / 2) {
        unsafe_ends_.erase(unsafe_ends_.begin(), unsafe_ends_.begin() + std::ptrdiff_t(unsafe_start_));
        unsafe_start_ = 0;
    }
}

// What reached the file before the failure may end inside a record: the file is cut back
// to the last record that is whole, and what the stream and the backlog still hold is
// dropped. A pipe cannot be cut back; the frames it holds are those its reader took whole.
void PcapCapture::stop() {
    const std::string reason = reader_stalled_ ? "its reader stopped reading"
                                               : std::strerror(write_error_ != 0 ? write_error_ : EIO);
    uint64_t keep_bytes = safe_bytes_;
    uint64_t keep_frames = safe_frames_;
    struct stat st {};
    if (regular_ && ::fstat(fd_, &st) == 0) {
        for (size_t i = unsafe_start_; i < unsafe_ends_.size(); ++i) {
            const uint64_t end = unsafe_ends_[i];
            if (end > uint64_t(st.st_size)) break;
            keep_bytes = end;
            ++keep_frames;
        }
        if (keep_bytes < file_header_bytes) keep_bytes = 0;   // not even the header: an empty file
    }
    if (regular_) (void)!::ftruncate(fd_, off_t(keep_bytes));
    frames_ = keep_frames;
    unsafe_ends_.clear();
    unsafe_start_ = 0;
    failure_ = printable("the capture to " + path_ + " stopped: ") + reason + "; it holds the first " +
               std::to_string(frames_) + (frames_ == 1 ? " frame" : " frames");
    release();
}

void PcapCapture::release() {
    if (file_ != nullptr) {
        __fpurge(file_);   // nothing more reaches the target
        if (dumper_ != nullptr) pcap_dump_close(dumper_);
        else std::fclose(file_);
        if (regular_) fd_ = -1;   // the file's stream closed its descriptor
    }
    dumper_ = nullptr;
    file_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::vector<char>().swap(backlog_);
    backlog_start_ = 0;
}

void PcapCapture::close() {
    if (dumper_ != nullptr) {
        flush();   // may stop the capture, which releases it
        if (dumper_ != nullptr && !regular_ && !wait_for_reader(0, false)) stop();
    }
    release();
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
        pcap_ = nullptr;
    }
}
