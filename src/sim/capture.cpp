#include "sim/capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>
#include "sim/wx7300.h"

std::shared_ptr<PcapCapture> PcapCapture::create(const std::string& path, uint64_t epoch_ns, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "cannot create the capture file " + path + ": " + why;
        return nullptr;
    };
    if (path.empty()) return fail("no file name");

    // Our own descriptor, not pcap_dump_open: that one takes "-" for standard output,
    // which is the terminal the program draws on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::strerror(errno));
    // From here a failure leaves no half-made file behind (a named pipe or a device the
    // user gave stays, of course).
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    auto fail_made = [&](const std::string& why) {
        if (regular) ::unlink(path.c_str());
        return fail(why);
    };
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int e = errno;
        ::close(fd);
        return fail_made(std::strerror(e));
    }

    std::shared_ptr<PcapCapture> capture(new PcapCapture());
    capture->path_ = path;
    capture->epoch_ns_ = epoch_ns;
    capture->pcap_ = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, snap_length, PCAP_TSTAMP_PRECISION_NANO);
    if (capture->pcap_ == nullptr) {
        std::fclose(file);
        return fail_made("libpcap cannot make an Ethernet capture");
    }
    capture->dumper_ = pcap_dump_fopen(capture->pcap_, file);   // writes the file header
    if (capture->dumper_ == nullptr) {
        const std::string why = pcap_geterr(capture->pcap_);
        std::fclose(file);
        return fail_made(why);
    }
    if (pcap_dump_flush(capture->dumper_) != 0) {
        const int e = errno;
        capture->close();
        return fail_made(std::strerror(e));
    }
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
    if (frames_ == 1 || at_ns - last_flush_ns_ >= flush_interval_ns || at_ns < last_flush_ns_) {
        last_flush_ns_ = at_ns;
        flush();
    }
}

void PcapCapture::watch(const std::shared_ptr<PcapCapture>& capture, Wx7300& chip) {
    std::weak_ptr<PcapCapture> weak = capture;
    chip.add_wire_observer([weak](WireDirection d, std::span<const uint8_t> frame, uint64_t at_ns) {
        if (const auto c = weak.lock()) c->record(d, frame, at_ns);
    });
}

void PcapCapture::flush() {
    if (dumper_ != nullptr) pcap_dump_flush(dumper_);
}

void PcapCapture::close() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);     // flushes and closes the file
        dumper_ = nullptr;
    }
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
        pcap_ = nullptr;
    }
}
