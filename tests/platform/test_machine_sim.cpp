/*
 * Exercises the machine services first with no PC attached, where reads give all ones and time
 * stands still, and then against a simulated PC. A SimBench attaches its PC while it lives and
 * gives way to the outer one when destroyed, so the services, which take no PC argument, reach the
 * innermost bench. The interrupt handlers report through globals that a test sets before it
 * counts. The last tests cover a signal that ends the process and bench text that cannot be used.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/machine.h"
#include "platform/machine_sim.h"
#include "sim/pc.h"
#include "sim/pic8259.h"
#include "support/fake_device.h"
#include "support/sim_bench.h"

namespace {

int handler_calls = 0;
bool flag_seen_inside = true;
void note_handler() {
    ++handler_calls;
    // interrupts_disable returns the state before the call, which makes it the way to read the
    // flag. The state is put back at once, so the handler leaves it as it was.
    bool was = interrupts_disable();
    flag_seen_inside = was;
    interrupts_restore(was);
}
// As the program's interrupt routine ends: EOI to the master, then chain.
InterruptHandler chained = nullptr;
void eoi_and_chain_handler() {
    ++handler_calls;
    // The end of interrupt goes out before chaining. Without it the controller would keep the line
    // in service and hold back its next request.
    port_out8(0x20, 0x20);
    call_interrupt_handler(chained);
}

TEST(MachineDetached, EveryServiceIsSafeWithNoPcAttached) {
    // Everything below depends on no bench being attached, so the test stops here if one is.
    ASSERT_EQ(machine_pc(), nullptr);
    EXPECT_EQ(port_in8(0x300), 0xFF);
    EXPECT_EQ(port_in8(0x21), 0xFF);
    EXPECT_EQ(port_in16(0x304), 0xFFFF);
    port_out8(0x20, 0x20);
    port_out16(0x304, 0x1234);
    uint8_t words[4] = {1, 2, 3, 4};
    port_ins16(0x304, words, 2);
    // The buffer is overwritten even though nothing answers, so the caller never mistakes its old
    // contents for data.
    EXPECT_EQ(std::vector<uint8_t>(words, words + 4), std::vector<uint8_t>(4, 0xFF)) << "a floating bus";
    port_outs16(0x304, words, 2);
    delay_ms(0);
    delay_ms(65535);   // returns at once: there is no clock to wait on
    EXPECT_EQ(clock_seconds(), 0u);
    set_vector(0x0B, &note_handler);
    InterruptHandler h = get_vector(0x0B);
    ASSERT_NE(h, nullptr);
    h();   // a do-nothing handler, so chaining to it is safe
    // With no PC the flag reads as off, and the restore that follows has nothing to change.
    EXPECT_FALSE(interrupts_disable());
    interrupts_restore(true);
    call_interrupt_handler(nullptr);
    machine_key_poll_point();
    machine_wait_ns(1'000'000'000);
    EXPECT_EQ(machine_now_ns(), 0u);
    EXPECT_TRUE(machine_time_is_virtual());
    machine_quiesce();
    handler_calls = 0;
    // A handler passed directly is still run, exactly once, even without a PC.
    call_interrupt_handler(&note_handler);
    EXPECT_EQ(handler_calls, 1);
}

TEST(MachineSim, ServicesReachTheAttachedPc) {
    SimBench bench("none");
    ASSERT_EQ(machine_pc(), &bench.pc);
    EXPECT_EQ(port_in8(0x21), 0xB8);
    port_out8(0x21, 0xB0);
    EXPECT_EQ(port_in8(0x21), 0xB0);
    EXPECT_EQ(port_in8(0x300), 0xFF) << "no adapter on this bench";
    const uint64_t t0 = machine_now_ns();
    delay_ms(100);
    EXPECT_EQ(machine_now_ns() - t0, 100'000'000u + 0u);
    EXPECT_TRUE(machine_time_is_virtual());
    set_vector(0x0B, &note_handler);
    EXPECT_EQ(get_vector(0x0B), &note_handler);
    EXPECT_EQ(bench.pc.get_vector(0x0B), &note_handler);
}

TEST(MachineSim, KeyPollsCostAMicrosecondAndServeInterrupts) {
    SimBench bench("none");
    FakeDevice device;
    ASSERT_TRUE(bench.pc.attach_device(0x300, 16, 3, device));
    port_out8(0x21, uint8_t(port_in8(0x21) & ~0x08));
    handler_calls = 0;
    // The old handler is saved before the new one is installed. In the other order the handler
    // would chain to itself without end.
    chained = get_vector(0x0B);
    set_vector(0x0B, &eoi_and_chain_handler);

    const uint64_t t0 = machine_now_ns();
    machine_key_poll_point();
    EXPECT_EQ(machine_now_ns() - t0, 1000u);

    device.line = true;
    machine_key_poll_point();
    EXPECT_EQ(handler_calls, 1);
    // The line is dropped before the next poll, which must not call the handler again: the count
    // after the timed event is 2, not 3.
    device.line = false;
    machine_key_poll_point();
    // The event falls 5 ms into a 10 ms wait, so it is served only if the wait stops for it on the
    // way.
    device.events = {machine_now_ns() + 5'000'000};
    machine_wait_ns(10'000'000);   // a key wait: the event inside it is served
    EXPECT_EQ(handler_calls, 2);
    // No line is left in service, so the handler's end of interrupt reached the master.
    EXPECT_EQ(bench.pc.pics().master().isr(), 0);
}

TEST(MachineSim, CallingASavedHandlerFromTheMainLineClearsTheFlagAroundIt) {
    SimBench bench("none");
    handler_calls = 0;
    // Starts at true so that a false afterwards can only come from the handler.
    flag_seen_inside = true;
    call_interrupt_handler(&note_handler);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_FALSE(flag_seen_inside);
    EXPECT_TRUE(bench.pc.interrupts_enabled());

    // Disabled before the call: still disabled after it.
    EXPECT_TRUE(interrupts_disable());
    call_interrupt_handler(&note_handler);
    EXPECT_FALSE(bench.pc.interrupts_enabled());
    interrupts_restore(true);
}

TEST(MachineSim, BenchesNestAndDetachOnTheirWayOut) {
    {
        SimBench outer("none");
        {
            SimBench inner("base=340");
            EXPECT_EQ(machine_pc(), &inner.pc);
            EXPECT_EQ(inner.pc.adapter_count(), 1u);
        }
        EXPECT_EQ(machine_pc(), &outer.pc);
    }
    EXPECT_EQ(machine_pc(), nullptr);
}

TEST(MachineSim, BadBenchTextFailsTheTest) {
    // The bench is built inside the macro because its constructor reports the failure, which must
    // be a nonfatal one with the parser's message in it.
    EXPECT_NONFATAL_FAILURE({ SimBench bench("irq=16"); },
                            "WXTEST_SIM: cannot use \"irq=16\": irq is a line 0-15");
}

// A signal noted by the host's handler is acted on at the next interrupt point, even in
// a loop that does nothing but port accesses.
TEST(MachineSimDeathTest, PendingSignalIsServedAtTheNextInterruptPoint) {
    // In this style the child process runs the test program afresh instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* bench;
        void (*accesses)();
    };
    const Case cases[] = {
        {"a byte access", "none",
         [] {
             host_signal_pending = SIGTERM;
             port_in8(0x80);
         }},
        {"a string of words into transmit memory", "",
         [] {
             static uint8_t frame[2048];
             // This access comes before the signal is set. In the other order it would be the
             // interrupt point, and the string transfer would not be tested.
             port_out8(0x300, 0xF8);
             host_signal_pending = SIGTERM;
             port_outs16(0x304, frame, 1024);
         }},
    };
    // Serving the signal ends the child with 128 plus the signal number, 143 for SIGTERM. If the
    // accesses return instead, the child exits with 0 and the case fails.
    for (const Case& c : cases)
        EXPECT_EXIT(
            {
                SimBench bench(c.bench);
                c.accesses();
                std::_Exit(0);   // not reached when the signal was served
            },
            testing::ExitedWithCode(128 + SIGTERM), "")
            << c.name;
}

TEST(MachineBench, BothProgramsBuildTheirBenchOrGetTheParsersMessage) {
    std::string error;
    // The semicolon separates two adapters, each with its own settings, hence the count of 2.
    std::unique_ptr<SimPc> pc = build_sim_bench("base=300; base=340 io=byte", TimeMode::Virtual, error);
    ASSERT_NE(pc, nullptr) << error;
    EXPECT_EQ(pc->adapter_count(), 2u);
    EXPECT_EQ(build_sim_bench("irq=16", TimeMode::Virtual, error), nullptr);
    EXPECT_NE(error.find("\"irq=16\""), std::string::npos) << error;
    // The text parses, but the capture file cannot be created. This too must give null and a
    // message naming the path, and the message must replace the one from the call before.
    EXPECT_EQ(build_sim_bench("pcap=/nonexistent/dir/x.pcap", TimeMode::Virtual, error), nullptr);
    EXPECT_NE(error.find("/nonexistent/dir/x.pcap"), std::string::npos) << error;
}

}   // namespace
