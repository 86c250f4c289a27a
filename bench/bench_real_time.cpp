// What real time costs the host: the advanced run in real time for ten seconds in mode 4
// (100 Mbit/s full duplex) and mode 5 (1 Mbit/s), one frame in flight, as processor time
// over wall time, with the run's ratio to the line rate (how busy it kept the wire) and its
// throughput beside the same run's in virtual time; the program
// idle at its main menu on a terminal, by itself and with a TAP cable; and what writing every frame to a capture file
// costs a virtual-time run. Real time is virtual time paced to the wall clock, so a host
// that keeps up rests between events and shows the virtual run's figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "bench_support.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "platform/machine_sim.h"

namespace {

constexpr uint32_t REAL_SECONDS = 10;
constexpr uint32_t PROGRAMMING_MS = 200;   // the run's two 100 ms waits before its loop
constexpr uint32_t CAPTURE_SECONDS = 3;    // of virtual time
constexpr int CAPTURE_ROUNDS = 7;          // the best of each: a loaded host's noise is not the capture's
constexpr double IDLE_SECONDS = 5;
// The idle menu's processor time a second at most this many references (about twice the
// worst seen on the host the bounds were tuned on).
constexpr double idle_references = 0.03;

std::filesystem::path own_directory() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

struct Advanced {
    double host_ns = 0;                 // wall time of the whole run
    double cpu_ns = 0;                  // processor time of the whole run
    double loop_bytes_per_second = 0;   // TX bytes over the loop's time (wall in real time)
    double line_ratio = 0;              // the run's wire time over its window, on the wall clock
    uint32_t frames = 0;
};

// One advanced run of the seconds given, one frame in flight; pcap: every frame captured.
Advanced advanced_run(TimeMode time, uint16_t mode, uint32_t seconds, const std::string& pcap = "") {
    attach_bench(pcap.empty() ? "" : "pcap=" + pcap, time);
    HeadlessConsole con;
    prepare_program();
    test_settings.direct_test = true;
    test_settings.operation_mode = mode;
    test_settings.packets_per_transmit = 1;
    // The run's own window (the loop's time in simulated time) gives its throughput; in
    // real time that is scaled by how far simulated time kept up with the wall clock over
    // the whole run, so a host that lags shows a lower figure.
    con.key_after_ms(PC_ESC, PROGRAMMING_MS + seconds * 1000);
    con.key('x');
    const uint64_t cpu_before = process_cpu_ns();
    const uint64_t wall_before = wall_ns();
    const uint64_t simulated_before_us = clock_us();
    run_advanced_diagnostic(1);
    Advanced out;
    out.host_ns = double(wall_ns() - wall_before);
    out.cpu_ns = double(process_cpu_ns() - cpu_before);
    const double simulated_ns = double(clock_us() - simulated_before_us) * 1e3;
    const double bytes = double(run_counters.tx_kbytes) * 1024 + run_counters.tx_byte_remainder;
    const uint64_t window_us = run_window_us(run_record);
    if (window_us > 0) {
        const double pace = time == TimeMode::Real && out.host_ns > 0 ? simulated_ns / out.host_ns : 1;
        out.loop_bytes_per_second = bytes / (double(window_us) / 1e6) * pace;
        // The batch's ratio: the wire time of the frames completed over the window.
        out.line_ratio = double(run_record.wire_ns) / (double(window_us) * 1e3) * pace;
    }
    out.frames = run_counters.tx_done_count;
    detach_bench();
    return out;
}

// The processor time a second of real time takes, bounded in the reference's time: about
// twice the worst seen on the host the bounds were tuned on.
void report_real_time(uint16_t mode, double cpu_references) {
    const Advanced real = advanced_run(TimeMode::Real, mode, REAL_SECONDS);
    const Advanced virtual_run = advanced_run(TimeMode::Virtual, mode, REAL_SECONDS);
    const double load = real.host_ns > 0 ? real.cpu_ns / real.host_ns : 1;
    const double ratio = virtual_run.loop_bytes_per_second > 0
                             ? real.loop_bytes_per_second / virtual_run.loop_bytes_per_second
                             : 0;
    std::printf(
        "bench_real_time: mode %u, sweep 60-1514/1, 1 frame in flight, loopback plug, %u s of real time\n",
        unsigned(mode), REAL_SECONDS);
    report_time("processor time a second of wall time", load * 1e9, "ms", 1e6, cpu_references);
    report("ratio to the line rate, on the wall clock", real.line_ratio, "", "bound: at least 0.995",
           real.line_ratio >= 0.995);
    report("TX bytes per second, real / virtual time", ratio, "", "bound: 0.995 to 1.005",
           ratio >= 0.995 && ratio <= 1.005);
    report("TX frames completed", real.frames, "", "bound: at least 99% of the virtual run's",
           real.frames >= 0.99 * virtual_run.frames && real.frames > 0);
}

// ---------------------------------------------------------------------------------------
// The program on a terminal of its own, idle at its main menu.

struct Child {
    pid_t pid = -1;
    int master = -1;
    std::string output;
};

// The program under a pseudo-terminal of 80x25, in a session of its own, on the bench
// wxtest_sim describes (empty: the default one).
Child start_on_terminal(const std::string& program, const std::string& wxtest_sim) {
    Child child;
    child.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (child.master < 0 || grantpt(child.master) != 0 || unlockpt(child.master) != 0) return child;
    const char* slave_name = ptsname(child.master);
    if (slave_name == nullptr) return child;
    const std::string slave_path = slave_name;
    child.pid = fork();
    if (child.pid == 0) {
        setsid();
        const int slave = open(slave_path.c_str(), O_RDWR);
        if (slave < 0) _exit(126);
        ioctl(slave, TIOCSCTTY, 0);
        const winsize size{25, 80, 0, 0};
        ioctl(slave, TIOCSWINSZ, &size);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        setenv("TERM", "xterm-256color", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        if (wxtest_sim.empty()) unsetenv("WXTEST_SIM");
        else setenv("WXTEST_SIM", wxtest_sim.c_str(), 1);
        unsetenv("LINES");
        unsetenv("COLUMNS");
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Reads what the program writes for the seconds given (so that it never waits on the
// terminal); true once its output holds text.
bool read_output(Child& child, double seconds, std::string_view text = {}) {
    const uint64_t end = wall_ns() + uint64_t(seconds * 1e9);
    for (uint64_t now = wall_ns(); now < end; now = wall_ns()) {
        pollfd p{child.master, POLLIN, 0};
        if (poll(&p, 1, int(std::max<uint64_t>(1, (end - now) / 1'000'000))) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(child.master, buffer, sizeof buffer);
        if (n <= 0) return false;
        child.output.append(buffer, size_t(n));
        if (!text.empty() && child.output.find(text) != std::string::npos) return true;
    }
    return text.empty();
}

// The process's processor time so far, user and system, from the scheduler's figures.
double child_cpu_ns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    double on_cpu = -1;
    stat >> on_cpu;
    return on_cpu;
}

void report_idle_menu(const std::string& wxtest_sim = "") {
    const std::string program = (own_directory().parent_path() / "wxtest").string();
    std::printf("bench_real_time: %s at its main menu on an 80x25 terminal, %.0f s%s%s\n", program.c_str(),
                IDLE_SECONDS, wxtest_sim.empty() ? "" : ", WXTEST_SIM=", wxtest_sim.c_str());
    Child child = start_on_terminal(program, wxtest_sim);
    bool at_menu = child.pid > 0 && read_output(child, 30, "Press Any Key To Continue");
    if (at_menu) {
        (void)!write(child.master, "\r", 1);
        at_menu = read_output(child, 30, "Advance Diagnostic");
    }
    double load = 1;
    if (at_menu) {
        read_output(child, 1);   // the menu drawn in full
        const double cpu_before = child_cpu_ns(child.pid);
        const uint64_t wall_before = wall_ns();
        read_output(child, IDLE_SECONDS);
        const double cpu = child_cpu_ns(child.pid) - cpu_before;
        if (cpu_before >= 0) load = cpu / double(wall_ns() - wall_before);
    } else {
        std::fprintf(stderr, "bench_real_time: the program did not reach its main menu\n");
    }
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        read_output(child, 0.5);
        waitpid(child.pid, nullptr, 0);
    }
    if (child.master >= 0) close(child.master);
    report_time("processor time a second at the idle menu", at_menu ? load * 1e9 : 1e18, "ms", 1e6,
                idle_references);
}

// The same with a TAP cable, on an interface the program creates for the while: the
// menu's wait watches the interface as well as the terminal. Creating one takes root
// and the tun driver; without them there is no figure.
void report_idle_menu_with_tap() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("bench_real_time: no idle menu with a TAP cable: it needs root and /dev/net/tun\n");
        return;
    }
    report_idle_menu("cable=tap:wxbench" + std::to_string(getpid() % 100000));
}

// ---------------------------------------------------------------------------------------
// The capture's cost in virtual time.

void report_capture_cost() {
    const std::string file = (own_directory() / "bench_real_time-capture.pcap").string();
    double without = 0, with = 0, megabytes_per_second = 0;
    for (int round = 0; round < CAPTURE_ROUNDS; ++round) {
        const Advanced plain = advanced_run(TimeMode::Virtual, 4, CAPTURE_SECONDS);
        const Advanced captured = advanced_run(TimeMode::Virtual, 4, CAPTURE_SECONDS, file);
        std::error_code error;
        const double bytes = double(std::filesystem::file_size(file, error));
        if (without == 0 || plain.host_ns < without) without = plain.host_ns;
        if (with == 0 || captured.host_ns < with) {
            with = captured.host_ns;
            megabytes_per_second = error ? 0 : bytes / 1e6 / (captured.host_ns / 1e9);
        }
    }
    std::filesystem::remove(file);
    const double ratio = without > 0 ? with / without : 0;
    std::printf(
        "bench_real_time: mode 4, 1 frame in flight, %u s of virtual time, every frame captured into %s, "
        "best of %d\n",
        CAPTURE_SECONDS, own_directory().c_str(), CAPTURE_ROUNDS);
    report("host time with the capture / without", ratio, "", "bound: at most 1.5",
           ratio > 0 && ratio <= 1.5);
    report("the capture's rate", megabytes_per_second, "MB/s", "of host time", megabytes_per_second > 0);
}

}   // namespace

int main() {
    print_host("bench_real_time");
    report_real_time(4, 11.5);
    report_real_time(5, 5.3);
    report_idle_menu();
    report_idle_menu_with_tap();
    report_capture_cost();
    return bench_exit_code();
}
