// The frame path through the simulated chip in real time: a 1514-byte frame handed to
// the chip with send_frame and taken back with receive_frame in word mode, through the
// machine services, as the program does it; and CRC-32 over frame-sized buffers.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "platform/machine.h"

namespace {

constexpr uint16_t FRAME = 1514;
// Bounds in the reference's time (bench_support.h): about twice the worst seen on the host
// they were tuned on.
constexpr double best_frame_references = 2.4e-4, median_frame_references = 2.8e-4, access_references = 1.8e-7;
constexpr double frames_per_reference = 3700, crc_megabytes_per_reference = 0.73;

struct Round {
    double frame_ns;    // send_frame + receive_frame, per frame
    double access_ns;   // the same per port access
    double accesses;    // port accesses per frame
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}   // namespace

int main() {
    SimPc& pc = attach_bench("", TimeMode::Real);
    prepare_program();
    const uint16_t base = adapter_info.io_base;
    const int16_t mode = adapter_info.io_mode;

    // The chip as the loopback test leaves it, at 100 Mbit/s full duplex: the loopback
    // plug returns every frame, and no interrupt is raised.
    reg_write(base, 0x00, 0x01);
    delay_ms(100);
    phy_write(base, 0, 0x2100);
    reg_write(base, 0xFF, 0x80);
    reg_write(base, 0x02, 0x00);
    reg_write(base, 0x05, 0x03);
    reg_write(base, 0x1F, 0x00);

    constexpr int rounds = 7;
    constexpr int frames_per_round = 300;
    std::vector<Round> results;
    bool intact = true;
    for (int r = 0; r < rounds; ++r) {
        uint64_t busy_ns = 0, accesses = 0;
        for (int f = 0; f < frames_per_round; ++f) {
            const uint64_t a0 = pc.port_access_count();
            const uint64_t t0 = wall_ns();
            send_frame(FRAME, base, mode);
            const uint64_t t1 = wall_ns();
            pc.wait_ns(130'000);   // the frame's time on the wire and back through the plug
            const uint64_t t2 = wall_ns();
            uint16_t length = 0;
            const uint16_t status = receive_frame(base, mode, length);
            const uint64_t t3 = wall_ns();
            busy_ns += (t1 - t0) + (t3 - t2);
            accesses += pc.port_access_count() - a0;
            intact = intact && status == 0x4001 && length == FRAME + 4;
        }
        results.push_back({double(busy_ns) / frames_per_round, double(busy_ns) / double(accesses),
                           double(accesses) / frames_per_round});
    }
    std::vector<double> frame_ns, access_ns;
    for (const Round& r : results) {
        frame_ns.push_back(r.frame_ns);
        access_ns.push_back(r.access_ns);
    }
    const double best_frame = *std::min_element(frame_ns.begin(), frame_ns.end());
    const double median_frame = median(frame_ns);

    // CRC-32 over a frame's bytes, repeated.
    std::vector<double> crc_rates;
    uint32_t sink = 0;
    for (int r = 0; r < 5; ++r) {
        const uint64_t start = wall_ns();
        uint64_t bytes = 0;
        while (wall_ns() - start < 100'000'000) {
            for (int i = 0; i < 64; ++i) {
                sink ^= crc32_buffer(tx_pattern, FRAME);
                bytes += FRAME;
            }
        }
        crc_rates.push_back(double(bytes) / (double(wall_ns() - start) / 1e9));
    }
    const double best_crc = *std::max_element(crc_rates.begin(), crc_rates.end());

    print_host("bench_frame_path");
    std::printf("bench_frame_path: 1514-byte frame, word mode, real time (%d rounds of %d frames)\n", rounds,
                frames_per_round);
    // The times as multiples of the reference: about twice the worst seen where the bounds
    // were tuned, where the frame's 121 us on a 100 Mbit/s wire is some 300 times as long.
    report_time("send_frame + receive_frame per frame, best", best_frame, "us", 1e3, best_frame_references);
    report_time("send_frame + receive_frame per frame, median", median_frame, "us", 1e3,
                median_frame_references);
    report("port accesses per frame", results[0].accesses, "",
           "bound: at most 1540: 757 words out, 759 in, registers", results[0].accesses <= 1540);
    report_time("time per port access, median", median(access_ns), "ns", 1, access_references);
    report_rate("frames per second through the port path", 1e9 / median_frame, "frames/s",
                frames_per_reference);
    report_rate("CRC-32, best", best_crc / 1e6, "MB/s", crc_megabytes_per_reference);
    if (!intact) std::printf("  frames did not come back intact\n");
    std::printf("  (crc sink %08x)\n", unsigned(sink));

    // Any figure outside its bound fails the benchmark, and so do frames that do not come
    // back.
    return intact ? bench_exit_code() : 1;
}
