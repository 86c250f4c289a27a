// The advanced diagnostic as the user runs it: mode 4 (100 Mbit/s full duplex), the
// default sweep (60 to 1514 bytes in steps of 1), the loopback plug, for a few seconds,
// with one, two and three frames in flight, in real time and in virtual time, and in real
// time again with every frame written to a capture file; then on an
// ISA-like bus (bus=1000), where the port accesses set the pace, against the ratio they
// predict; then how fast virtual time runs, on a bench of one card and on one of eight.
// The frames on the wire are timed with the PC's clock and compared with what the line
// carries at 100 Mbit/s for the same frames: 8 bytes of preamble, the frame, 4 bytes of
// FCS and 12 of inter-frame gap.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/settings.h"
#include "bench_support.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "sim/wx7300.h"

namespace {

constexpr uint32_t RUN_SECONDS = 3;
constexpr uint32_t PROGRAMMING_MS = 200;    // the run's two 100 ms waits before its loop
constexpr double NS_PER_BYTE = 80.0;        // 100 Mbit/s
constexpr double OVERHEAD_BYTES = 8 + 12;   // preamble and inter-frame gap (the FCS is in the frame)
constexpr double GAP_NS = 12 * NS_PER_BYTE;

struct WireFrame {
    size_t bytes;   // FCS included
    uint64_t at_ns;
};

struct Direction {
    std::vector<WireFrame> frames;
    double bytes = 0;       // frame bytes, FCS included
    double line_ns = 0;     // what they take at the line rate
    double window_ns = 0;   // from the start of the first to the end of the last

    void sum() {
        for (const WireFrame& f : frames) {
            bytes += double(f.bytes);
            line_ns += (double(f.bytes) + OVERHEAD_BYTES) * NS_PER_BYTE;
        }
        if (!frames.empty())
            window_ns = double(frames.back().at_ns - frames.front().at_ns) +
                        (double(frames.front().bytes) + OVERHEAD_BYTES) * NS_PER_BYTE;
    }
    double ratio() const { return window_ns > 0 ? line_ns / window_ns : 0; }
};

struct Run {
    uint16_t credits;
    TimeMode time;
    uint32_t bus_ns;
    bool print = true;               // its figures (a run timed only for its speed prints none)
    const char* capture = nullptr;   // pcap=FILE: every frame written to FILE
    const char* cards = "";          // the bench's cards in WXTEST_SIM's words (empty: one at 300)
    uint16_t base = 0;               // the card tested (0: the probe's choice)
};

struct Outcome {
    bool sane = false;         // no gross failure
    double host_ns = 0;        // the run loop's host time
    double simulated_ns = 0;   // and its simulated time
};

// The ratio the port accesses predict on a slow bus. With one frame in flight every
// access of a frame falls in the wire's idle time, which is then the accesses' time or
// the gap, whichever is longer; with more in flight the copy overlaps the wire, and the
// wire or the accesses set the pace, whichever is slower.
double predicted_ratio(const Direction& tx, double frames, double accesses, const Run& run) {
    const double access_ns = accesses * run.bus_ns;
    if (frames == 0) return 0;
    if (run.credits == 1) {
        const double busy_ns = tx.line_ns - frames * GAP_NS;
        return tx.line_ns / (busy_ns + std::max(frames * GAP_NS, access_ns));
    }
    return tx.line_ns / std::max(tx.line_ns, access_ns);
}

// The figures of one run, each with its bound.
void print_figures(const Run& run, const Direction& tx, const Direction& rx, double frames, double accesses,
                   double counted_rx) {
    const double gap_ns = frames > 0 ? (tx.window_ns - tx.line_ns) / frames : 0;
    const double per_frame_accesses = frames > 0 ? accesses / frames : 0;
    std::printf(
        "bench_advanced_run: mode 4, sweep %u-%u step %u, %u frame(s) in flight, loopback plug, %u s of %s, "
        "bus=%u%s\n",
        unsigned(test_settings.start_length), unsigned(test_settings.end_length),
        unsigned(test_settings.length_step), unsigned(run.credits), RUN_SECONDS,
        run.time == TimeMode::Real ? "real time" : "virtual time", unsigned(run.bus_ns),
        run.capture ? ", every frame captured" : "");
    report("TX frames on the wire", frames, "", "", true);
    report("TX bytes per second", tx.window_ns > 0 ? tx.bytes / (tx.window_ns / 1e9) : 0, "B/s", "", true);
    if (run.bus_ns <= 1) {
        const double bound = run.credits == 1 ? 0.98 : 0.99;
        char text[40];
        std::snprintf(text, sizeof text, "bound: at least %.2f", bound);
        report("TX ratio to the line rate for the same frames", tx.ratio(), "", text, tx.ratio() >= bound);
        report("RX ratio to the line rate for the same frames", rx.ratio(), "", text, rx.ratio() >= bound);
    } else {
        const double predicted = predicted_ratio(tx, frames, accesses, run);
        char text[64];
        std::snprintf(text, sizeof text, "bound: within 2%% of %.3f, predicted", predicted);
        const bool within = predicted > 0 && std::abs(tx.ratio() / predicted - 1) <= 0.02;
        report("TX ratio to the line rate for the same frames", tx.ratio(), "", text, within);
        report("RX ratio to the line rate for the same frames", rx.ratio(), "", "", true);
    }
    report("RX bytes counted by the service / bytes sent", tx.bytes > 0 ? counted_rx / tx.bytes : 0, "",
           "bound: 1.000, every frame back and counted", tx.bytes > 0 && counted_rx / tx.bytes > 0.999);
    report("idle wire between frames, mean", gap_ns / 1000.0, "us", "what the ratio loses", true);
    report("port accesses per frame (copy, drain, service)", per_frame_accesses, "", "", true);
}

// One run of the advanced loop for RUN_SECONDS.
Outcome measure(const Run& run) {
    char wxtest_sim[256];
    std::snprintf(wxtest_sim, sizeof wxtest_sim, "bus=%u%s%s %s", unsigned(run.bus_ns),
                  run.capture ? " pcap=" : "", run.capture ? run.capture : "", run.cards);
    SimPc& pc = attach_bench(wxtest_sim, run.time);
    HeadlessConsole con;
    prepare_program(run.base);
    test_settings.direct_test = true;
    test_settings.operation_mode = 4;
    test_settings.packets_per_transmit = run.credits;

    // The wire is watched for the figures (the runs that print them are on the first
    // card); a run timed only for its speed runs as users run it, and the program's own
    // counters show that it went well.
    Direction tx, rx;
    if (run.print) {
        pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t> bytes, uint64_t at_ns) {
            (d == WireDirection::Tx ? tx : rx).frames.push_back({bytes.size(), at_ns});
        });
        tx.frames.reserve(200'000);
        rx.frames.reserve(200'000);
    }

    con.key_after_ms(PC_ESC, PROGRAMMING_MS + RUN_SECONDS * 1000);
    con.key('x');
    const uint64_t accesses_before = pc.port_access_count();
    const uint64_t host_before = wall_ns();
    const uint64_t simulated_before = pc.now_ns();
    run_advanced_diagnostic(1);
    Outcome out;
    out.host_ns = double(wall_ns() - host_before);
    out.simulated_ns = double(pc.now_ns() - simulated_before);
    const uint64_t accesses = pc.port_access_count() - accesses_before;
    tx.sum();
    rx.sum();

    const RunCounters& rc = run_counters;
    const double counted_rx = double(rc.rx_kbytes) * 1024 + rc.rx_byte_remainder;
    const double frames = double(tx.frames.size());
    if (run.print) print_figures(run, tx, rx, frames, double(accesses), counted_rx);

    // A gross failure: hardly anything went out, or frames went missing.
    if (run.print) {
        out.sane = frames >= 1000 && tx.ratio() >= 0.01 && counted_rx >= 0.99 * tx.bytes;
    } else {
        const double counted_tx = double(rc.tx_kbytes) * 1024 + rc.tx_byte_remainder;
        out.sane = rc.tx_done_count >= 1000 && counted_rx >= 0.99 * counted_tx;
    }
    return out;
}

// Host nanoseconds per word streamed into transmit memory through the data port, one
// access at a time and as the program's frames go, by strings of a frame's words (a
// 1514-byte frame here): what most of a frame's accesses are.
double host_ns_per_streamed_word(bool strings) {
    SimPc& pc = attach_bench("", TimeMode::Virtual);
    const uint16_t base = 0x300;
    constexpr uint32_t words = 4'000'000;
    constexpr uint32_t frame_words = 757;
    static uint8_t frame[2 * frame_words];
    pc.out8(base, 0xF8);
    const uint64_t start = wall_ns();
    if (strings) {
        for (uint32_t i = 0; i < words / frame_words; ++i)
            port_outs16(uint16_t(base + 4), frame, frame_words);
    } else {
        for (uint32_t i = 0; i < words; ++i) port_out16(uint16_t(base + 4), uint16_t(i));
    }
    const uint32_t done = strings ? words / frame_words * frame_words : words;
    return double(wall_ns() - start) / done;
}

// The benches whose virtual time's speed is measured: one card and eight, each tested on
// its card at 300 and on its card at 370, so that neither the number of cards nor the
// card's place on the bus costs host time.
struct SpeedBench {
    const char* name;
    const char* cards;
    uint16_t base;
};
constexpr const char* eight_cards = "base=300,310,320,330,340,350,360,370";
constexpr SpeedBench speed_benches[] = {
    {"one card, the card at 300", "base=300", 0x300},
    {"one card, the card at 370", "base=370", 0x370},
    {"eight cards, the card at 300", eight_cards, 0x300},
    {"eight cards, the card at 370", eight_cards, 0x370},
};
constexpr size_t speed_bench_count = std::size(speed_benches);
constexpr size_t one_card = 0;             // speed_benches[one_card + k] is the same step as
constexpr size_t eight_card = 2;           // speed_benches[eight_card + k], k = 0, 1
constexpr double eight_card_bound = 1.2;   // eight cards' host time over one card's, at most
// In the reference's time (bench_support.h), about twice the worst seen on the host the
// bounds were tuned on: simulated seconds of one card, and host time per word streamed.
constexpr double one_card_per_reference = 0.14;
constexpr double string_word_references = 8e-8, single_word_references = 2.6e-6;

// Virtual time's speed in this process: each bench's default run, simulated seconds per
// host second, the best of three runs (other work on the host only ever slows a run
// down), with the host time per streamed word beside it.
struct Speed {
    std::array<double, speed_bench_count> per_host_second{};
    double string_word_ns = 0;
    double single_word_ns = 0;
    bool sane = true;
};

Speed speed_in_this_process() {
    Speed speed;
    for (size_t b = 0; b < speed_bench_count; ++b)
        for (int round = 0; round < 3; ++round) {
            const SpeedBench& bench = speed_benches[b];
            const Outcome run =
                measure(Run{1, TimeMode::Virtual, default_bus_ns, false, nullptr, bench.cards, bench.base});
            speed.sane = run.sane && speed.sane;
            if (run.host_ns > 0)
                speed.per_host_second[b] = std::max(speed.per_host_second[b], run.simulated_ns / run.host_ns);
        }
    speed.string_word_ns = host_ns_per_streamed_word(true);
    speed.single_word_ns = host_ns_per_streamed_word(false);
    return speed;
}

// The line a fresh process hands to the one that asked, and its reading.
void print_speed_line(const Speed& s) {
    for (const double v : s.per_host_second) std::printf("%f ", v);
    std::printf("%f %f %d\n", s.string_word_ns, s.single_word_ns, s.sane ? 1 : 0);
}

bool read_speed_line(FILE* line, Speed& s) {
    for (double& v : s.per_host_second)
        if (std::fscanf(line, "%lf", &v) != 1) return false;
    int sane = 0;
    if (std::fscanf(line, "%lf %lf %d", &s.string_word_ns, &s.single_word_ns, &sane) != 3) return false;
    s.sane = sane != 0;
    return true;
}

// The same binary runs the same loop up to half again as fast in one process as in
// another on a virtual host (where the host places a process's memory decides it: the
// same virtual layout gives 7 or 11 ns per single access from one process to the next),
// so the speed is measured in fresh processes and the best of them is the host's figure;
// the median is printed beside it.
// One fresh process of this binary with "speed-once": its line, or nothing on a failure.
std::optional<Speed> speed_in_a_fresh_process(const std::string& self) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* const args[] = {const_cast<char*>(self.c_str()), const_cast<char*>("speed-once"), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* line = fdopen(out[0], "r");
    Speed s;
    const bool read = line && read_speed_line(line, s);
    if (line) std::fclose(line);
    else close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !read)
        return std::nullopt;
    return s;
}

std::vector<Speed> speeds_in_fresh_processes(int processes) {
    std::vector<Speed> speeds;
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    for (int i = 0; i < processes && !error; ++i) {
        const std::optional<Speed> s = speed_in_a_fresh_process(self);
        if (!s) return {};
        speeds.push_back(*s);
    }
    return speeds;
}

// Each bench's best over the processes, with the median of the first beside it.
void report_speed(const std::vector<Speed>& speeds) {
    Speed best;
    std::vector<double> first;
    for (const Speed& s : speeds) {
        for (size_t b = 0; b < speed_bench_count; ++b)
            best.per_host_second[b] = std::max(best.per_host_second[b], s.per_host_second[b]);
        if (s.per_host_second[0] >= best.per_host_second[0]) {
            best.string_word_ns = s.string_word_ns;
            best.single_word_ns = s.single_word_ns;
        }
        first.push_back(s.per_host_second[0]);
    }
    std::sort(first.begin(), first.end());
    const double median = first.empty() ? 0 : first[first.size() / 2];
    std::printf(
        "bench_advanced_run: virtual time's speed, mode 4, 1 frame in flight, %u s, simulated seconds per "
        "host second, best of %zu processes\n",
        RUN_SECONDS, speeds.size());
    for (size_t b = 0; b < speed_bench_count; ++b)
        report(speed_benches[b].name, best.per_host_second[b], "", "the worse of each two is held", true);
    const auto& v = best.per_host_second;
    const double one = std::min(v[one_card], v[one_card + 1]);
    report_rate("one card, the worse of the two", one, "", one_card_per_reference);
    // The same step on eight cards and on one: the host time's ratio is the speeds' inverse.
    size_t worse = 0;
    double ratio = 0;
    for (size_t k = 0; k < 2; ++k) {
        const double r = v[eight_card + k] > 0 ? v[one_card + k] / v[eight_card + k] : INFINITY;
        if (r >= ratio) {
            ratio = r;
            worse = k;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "bound: at least %.3f, one card's / %.1f",
                  v[one_card + worse] / eight_card_bound, eight_card_bound);
    report("eight cards, the worse of the two", v[eight_card + worse], "", text, ratio <= eight_card_bound);
    std::snprintf(text, sizeof text, "bound: at most %.1f", eight_card_bound);
    report("eight cards' host time / one card's, the same", ratio, "", text, ratio <= eight_card_bound);
    report("one card at 300, the processes' median", median, "", "no bound: how much the host varies", true);
    report_time("host time per streamed word, by strings", best.string_word_ns, "ns", 1,
                string_word_references);
    report_time("host time per streamed word, one access", best.single_word_ns, "ns", 1,
                single_word_references);
}

}   // namespace

// With the argument "speed", only the speed, in this process (for profiling); with
// "speed-once", the same as numbers on a line, for the process that asked.
int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "speed-once") {
        print_speed_line(speed_in_this_process());
        return 0;
    }
    if (mode == "speed") {
        const Speed s = speed_in_this_process();
        report_speed({s});
        return s.sane ? bench_exit_code() : 1;
    }
    print_host("bench_advanced_run");
    bool sane = true;
    // The run as the user starts it, then with the chip's two buffers both in use (two
    // frames in flight) and with a frame waiting in the program as well (three).
    for (TimeMode time : {TimeMode::Real, TimeMode::Virtual})
        for (uint16_t credits : {1, 2, 3}) sane = measure(Run{credits, time, default_bus_ns}).sane && sane;
    // Real time with a capture: writing every frame to the file must not slow the wire.
    std::string capture = (std::filesystem::temp_directory_path() / "bench_advanced_run-XXXXXX").string();
    const int fd = mkstemp(capture.data());
    if (fd < 0) {
        std::perror("bench_advanced_run: a capture file in the temporary directory");
        return 1;
    }
    close(fd);
    for (uint16_t credits : {1, 2})
        sane = measure(Run{credits, TimeMode::Real, default_bus_ns, true, capture.c_str()}).sane && sane;
    detach_bench();
    std::printf("  (capture file of the last run: %ju bytes)\n",
                uintmax_t(std::filesystem::file_size(capture)));
    std::remove(capture.c_str());
    // An ISA-like bus: the port accesses, not the wire, set the pace.
    for (uint16_t credits : {1, 2}) sane = measure(Run{credits, TimeMode::Virtual, 1000}).sane && sane;

    const std::vector<Speed> speeds = speeds_in_fresh_processes(5);
    if (speeds.empty()) {
        std::fprintf(stderr, "bench_advanced_run: the speed could not be measured in a fresh process\n");
        return 1;
    }
    report_speed(speeds);
    for (const Speed& s : speeds) sane = s.sane && sane;
    return sane ? bench_exit_code() : 1;
}
