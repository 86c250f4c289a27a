#include "sim/capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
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
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) return fail_made(std::strerror(errno));
    auto fail_stream = [&](const std::string& why) {
        std::fclose(file);
        target.forget_created();
        return fail(why);
    };
    // Before the stream's first write. The stream takes the size only with a buffer of
    // our own, which outlives it: the capture owns both and closes the stream first.
    auto buffer = std::make_unique<char[]>(stream_buffer_bytes);
    if (std::setvbuf(file, buffer.get(), _IOFBF, stream_buffer_bytes) != 0)
        return fail_stream("cannot give its stream a buffer");

    std::shared_ptr<PcapCapture> capture(new PcapCapture());
    capture->stream_buffer_ = std::move(buffer);
    capture->path_ = path;
    capture->epoch_ns_ = epoch_ns;
    capture->pcap_ =
        pcap_open_dead_with_tstamp_precision(DLT_EN10MB, snap_length, PCAP_TSTAMP_PRECISION_NANO);
    if (capture->pcap_ == nullptr) return fail_stream("libpcap cannot make an Ethernet capture");
    capture->dumper_ = pcap_dump_fopen(capture->pcap_, file);   // writes the file header
    if (capture->dumper_ == nullptr) return fail_stream(pcap_geterr(capture->pcap_));
    capture->file_ = file;
    capture->fd_ = fd;
    capture->regular_ = regular;
    if (pcap_dump_flush(capture->dumper_) != 0) {
        const int e = errno;
        capture->close();
        target.forget_created();
        return fail(std::strerror(e));
    }
    capture->bytes_ = capture->safe_bytes_ = file_header_bytes;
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
    if (bytes_ - safe_bytes_ >= block_bytes) flush();
}

void PcapCapture::pacing_point(uint64_t host_ns, bool resting) {
    if (dumper_ == nullptr || bytes_ == safe_bytes_) return;
    if (resting || !regular_ || host_ns - last_timed_flush_ns_ >= flush_interval_ns ||
        host_ns < last_timed_flush_ns_) {
        last_timed_flush_ns_ = host_ns;
        flush();
    }
}

bool PcapCapture::check_written() {
    if (std::ferror(file_) == 0) return true;
    stop(errno);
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
        stop(errno);
        return;
    }
    safe_bytes_ = bytes_;
    safe_frames_ = frames_;
    unsafe_ends_.clear();
}

// What reached the file before the failure may end inside a record: the file is cut back
// to the last record that is whole, and what the stream still holds is dropped so that
// closing it writes nothing more. A pipe cannot be cut back; its reader is gone anyway,
// and the frames it took are those of the last flush that succeeded.
void PcapCapture::stop(int error) {
    if (error == 0) error = EIO;   // a stream error with no reason given
    uint64_t keep_bytes = safe_bytes_;
    uint64_t keep_frames = safe_frames_;
    struct stat st {};
    if (regular_ && ::fstat(fd_, &st) == 0) {
        for (const uint64_t end : unsafe_ends_) {
            if (end > uint64_t(st.st_size)) break;
            keep_bytes = end;
            ++keep_frames;
        }
        if (keep_bytes < file_header_bytes) keep_bytes = 0;   // not even the header: an empty file
    }
    __fpurge(file_);
    if (regular_) (void)!::ftruncate(fd_, off_t(keep_bytes));
    frames_ = keep_frames;
    unsafe_ends_.clear();
    failure_ = printable("the capture to " + path_ + " stopped: ") + std::strerror(error) +
               "; it holds the first " + std::to_string(frames_) + (frames_ == 1 ? " frame" : " frames");
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
    file_ = nullptr;
    fd_ = -1;
}

void PcapCapture::close() {
    if (dumper_ != nullptr) {
        flush();   // may stop the capture, which closes it
        if (dumper_ != nullptr) pcap_dump_close(dumper_);
        dumper_ = nullptr;
        file_ = nullptr;
        fd_ = -1;
    }
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
        pcap_ = nullptr;
    }
}
