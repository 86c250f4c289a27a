// The simulated bench as wxtest-batch drives it: built from WXTEST_SIM like wxtest's, with
// the headless console as the program's screen, and an advanced run that ends by itself
// after its window of simulated time, as if a key were pressed. The batch reaches the
// simulated PC only through this header.
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class HeadlessConsole;
namespace output_target {
class Target;
}

namespace batch_bench {

enum class Time { Virtual, Real };

// Builds the bench and makes it the machine; false and the parser's message (the same as
// wxtest gives) when the text is refused. Only one bench at a time.
bool open(std::string_view wxtest_sim, Time time, std::string& error);
void close();   // the machine lets go of the bench; its capture file is complete

// One socket of the bench on a simulated PC of its own, as a fixture has a test PC per
// socket: the card WXTEST_SIM describes at base alone (its width, MAC, IRQ, cable and
// faults, its TAP interface) on the bench's bus, its capture in socket_capture_path's file,
// made here. False and a message when the text is refused, no card sits at base, or the
// interface or the file cannot be had. Only one bench at a time, as open().
bool open_socket(std::string_view wxtest_sim, uint16_t base, Time time, std::string& error);

// Whether a bench's sockets can each have a PC of their own: not when two of its cards hang
// on one TAP interface, nor when its capture (pcap=) is a named pipe or a device, one
// stream of every socket's frames. Otherwise each socket's PC has its card's TAP
// interface, and its capture is a file of its own, socket_capture_path's.
bool sockets_may_part(std::string_view wxtest_sim);
// pcap=run.pcap: "run-300.pcap" for the socket at 300; "" without pcap=.
std::string socket_capture_path(std::string_view wxtest_sim, uint16_t base);
// Before anything runs: each socket's capture file of the bench looked at by the rule of
// every output (the files are made by the sockets' PCs); false and a message naming the
// file. Their targets, for telling whether another output names one of them.
bool check_socket_captures(std::string_view wxtest_sim, std::string& error);
std::vector<const output_target::Target*> socket_capture_targets();

// The bench's capture file (pcap=) is looked at by open() and made only here, once the
// batch knows it will run; true when there is none. False and a message naming the file.
bool start_capture(std::string& error);
// Before start_capture(): the capture's target, for telling whether a report names the
// same file; nullptr without pcap=.
const output_target::Target* capture_target();
// After close(): why the capture stopped before its end (a write failed), "" when it did not.
std::string capture_failure();

// One step of the batch on a fresh headless console (a clean screen, no keys pending).
class Step {
public:
    Step();
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // For an advanced run: the run loop is stopped once window_ns of simulated time have
    // passed since its window opened, or at its next key poll once *stop is non-zero (a
    // signal handler's flag); then the key that takes the throughput lines away follows
    // at once. The run keeps its window in its own record: window_opened answers whether
    // it has opened yet and, when it has, the simulated time it opened at, in
    // nanoseconds. on_second(k) is called at the first poll after k whole simulated
    // seconds of the window. The check is made at every poll of the run loop, so it is
    // kept to a load and a comparison until something is due.
    void end_run_after(uint64_t window_ns, std::function<bool(uint64_t& opened_ns)> window_opened,
                       const volatile std::sig_atomic_t* stop,
                       std::function<void(uint64_t second)> on_second);
    bool stopped() const { return stopped_; }   // the flag, not the window, ended the run

private:
    bool stop_now();
    bool something_due(uint64_t now);

    std::unique_ptr<HeadlessConsole> console_;
    std::function<bool(uint64_t&)> window_opened_;
    bool opened_ = false;
    uint64_t start_ns_ = 0;
    uint64_t window_ns_ = 0;
    uint64_t next_second_ = 1;
    uint64_t next_due_ns_ = 0;   // the next second or the window's end, whichever is first
    bool stopped_ = false;
    const volatile std::sig_atomic_t* stop_ = nullptr;
    std::function<void(uint64_t)> on_second_;
};

}   // namespace batch_bench
