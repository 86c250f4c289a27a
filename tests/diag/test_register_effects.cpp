// What the register images mean on the wire and in the receiver, as the advanced run's
// statistics show it: pad and CRC suppression per transmit buffer, the receive filters
// (runts, CRC errors, long frames, the watchdog, promiscuous and multicast), and the
// loopback modes of register 0x00. Every run is in virtual time on the simulated bench.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/settings.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "sim/cable.h"
#include "sim/wx7300.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/test_devices.h"
#include "support/ui_test_support.h"

namespace {

// Chip programming at run start takes two 100 ms waits; the loop runs after that.
constexpr uint32_t PROGRAMMING_MS = 200;
constexpr uint32_t RUN_MS = 20;
constexpr uint64_t MS = 1'000'000;

// The receive status bits of the chip that the counters below stand for.
constexpr uint8_t CRC = 0x02, WATCHDOG = 0x10, RUNT = 0x80;

// Register 0x02 bits: per transmit buffer, CRC and pad suppression.
constexpr uint16_t P1_NO_CRC = 0x02, P1_NO_PAD = 0x04, P2_NO_CRC = 0x08, P2_NO_PAD = 0x10;
// Register 0x05 bits (the run adds bit 0, reception on).
constexpr uint16_t PROMISCUOUS = 0x02, PASS_RUNTS = 0x04, ALL_MULTICAST = 0x08, DISCARD_CRC = 0x10,
                   DISCARD_LONG = 0x20, NO_WATCHDOG = 0x40;
// Register 0x00 loopback modes, bits 2:1.
constexpr uint16_t MAC_LOOPBACK = 0x02, PHY_DIGITAL_LOOPBACK = 0x04, PHY_ANALOG_LOOPBACK = 0x06;

uint64_t rx_bytes(const RunCounters& rc) { return uint64_t(rc.rx_kbytes) * 1024 + rc.rx_byte_remainder; }

// A direct run in mode, stopped after run_ms of its loop; the counters it leaves.
struct RegisterRun {
    explicit RegisterRun(std::string_view sim = "") : bench(sim) { start_program(); }
    void run(uint16_t mode, uint32_t run_ms = RUN_MS) {
        test_settings.direct_test = true;
        test_settings.operation_mode = mode;
        con.key_after_ms(PC_ESC, PROGRAMMING_MS + run_ms);
        con.key('x');
        run_advanced_diagnostic(1);
    }
    Wx7300& chip() { return bench.pc.chip(0); }

    HeadlessConsole con;
    SimBench bench;
};

// What becomes of the frames one transmit buffer sends: the length field the receiver
// stores (FCS included), 0 when the receiver drops them, and their receive status bits.
struct Outcome {
    uint16_t stored;
    uint8_t status;
};
constexpr Outcome DROPPED = {0, 0};

struct EffectCase {
    const char* name;
    uint16_t reg02;
    uint16_t reg05;
    uint16_t length;   // the run sweeps length and length + 1,
    Outcome p1, p2;    // so buffer P1 sends the first, P2 the second, in turn
    uint16_t reg00 = 0;
    uint16_t mode = 4;   // 100 Mbit/s full duplex: no transceiver echo
    const char* sim = "";
};

// count is about share/2 of all: buffers that send the frames counted out of the two.
void expect_share(uint32_t count, uint32_t all, int share, const char* what) {
    switch (share) {
    case 0: EXPECT_EQ(count, 0u) << what; break;
    case 1: EXPECT_NEAR(double(count), all / 2.0, 1.5) << what << " of " << all; break;
    default: EXPECT_NEAR(double(count), double(all), 1.0) << what << " of " << all; break;
    }
}

void check_effects(const EffectCase& c) {
    SCOPED_TRACE(c.name);
    RegisterRun t(c.sim);
    test_settings.reg00_image = c.reg00;
    test_settings.reg02_image = c.reg02;
    test_settings.reg05_image = c.reg05;
    test_settings.start_length = c.length;
    test_settings.end_length = uint16_t(c.length + 1);
    test_settings.length_step = 1;
    t.run(c.mode);

    const RunCounters& rc = run_counters;
    ASSERT_GT(rc.tx_done_count, 20u) << "the frames go out whatever becomes of them";
    const uint32_t done = rc.tx_done_count;
    auto kept = [](const Outcome& o) { return o.stored != 0 ? 1 : 0; };
    auto flagged = [](const Outcome& o, uint8_t bit) { return o.stored != 0 && (o.status & bit) ? 1 : 0; };
    expect_share(rc.rx_frame_count, done, kept(c.p1) + kept(c.p2), "received");
    expect_share(rc.hw_crc_error_count, done, flagged(c.p1, CRC) + flagged(c.p2, CRC), "CRC errors");
    expect_share(rc.runt_count, done, flagged(c.p1, RUNT) + flagged(c.p2, RUNT), "runts");
    expect_share(rc.watchdog_count, done, flagged(c.p1, WATCHDOG) + flagged(c.p2, WATCHDOG), "watchdog");
    EXPECT_EQ(rc.multicast_count, rc.rx_frame_count) << "every frame goes to the broadcast address";
    EXPECT_EQ(
        rc.fifo_overflow_count + rc.alignment_error_count + rc.physical_error_count + rc.late_collision_count,
        0u);

    // The frames received are the first ones sent, P1's and P2's in turn: their length
    // fields add up to exactly this.
    const uint32_t n = rc.rx_frame_count;
    uint64_t bytes;
    if (kept(c.p1) && kept(c.p2)) bytes = uint64_t((n + 1) / 2) * c.p1.stored + uint64_t(n / 2) * c.p2.stored;
    else bytes = uint64_t(n) * (c.p1.stored + c.p2.stored);
    EXPECT_EQ(rx_bytes(rc), bytes) << "length fields of " << n << " frames";
}

// Frames shorter than 60 bytes: the transmitter pads them unless its buffer's pad is off;
// unpadded they reach the receiver as runts (under 64 bytes with the FCS), which it keeps
// only with pass-runts.
TEST(RegisterEffects, PadSuppressionAndPassRunts) {
    const Outcome padded = {64, 0}, runt1 = {44, RUNT}, runt2 = {45, RUNT};
    const uint16_t no_pad = P1_NO_PAD | P2_NO_PAD;
    const EffectCase cases[] = {
        {"padded", 0, PROMISCUOUS, 40, padded, padded},
        {"padded, runts passed: none to pass", 0, PROMISCUOUS | PASS_RUNTS, 40, padded, padded},
        {"no pad, runts passed", no_pad, PROMISCUOUS | PASS_RUNTS, 40, runt1, runt2},
        {"no pad, runts dropped", no_pad, PROMISCUOUS, 40, DROPPED, DROPPED},
        {"P1 without pad, runts passed", P1_NO_PAD, PROMISCUOUS | PASS_RUNTS, 40, runt1, padded},
        {"P1 without pad, runts dropped", P1_NO_PAD, PROMISCUOUS, 40, DROPPED, padded},
        {"P2 without pad, runts passed", P2_NO_PAD, PROMISCUOUS | PASS_RUNTS, 40, padded, runt2},
        {"P2 without pad, runts dropped", P2_NO_PAD, PROMISCUOUS, 40, padded, DROPPED},
        {"no pad, 63 and 64 bytes, runts dropped", no_pad, PROMISCUOUS, 59, DROPPED, {64, 0}},
        {"no pad, 63 and 64 bytes, runts passed", no_pad, PROMISCUOUS | PASS_RUNTS, 59, {63, RUNT}, {64, 0}},
        {"no pad, 18 and 19 bytes", no_pad, PASS_RUNTS, 14, {18, RUNT}, {19, RUNT}},
        // Without its FCS a padded frame is 60 bytes on the wire: a runt.
        {"pad, no CRC", P1_NO_CRC | P2_NO_CRC, PASS_RUNTS, 40, {60, RUNT | CRC}, {60, RUNT | CRC}},
        {"neither pad nor CRC",
         no_pad | P1_NO_CRC | P2_NO_CRC,
         PASS_RUNTS,
         40,
         {40, RUNT | CRC},
         {41, RUNT | CRC}},
    };
    for (const EffectCase& c : cases) check_effects(c);
}

// With a buffer's CRC off the last four bytes of the frame stand as its FCS: the
// receiver's check fails on them, and with discard-CRC-errors the frame is dropped.
TEST(RegisterEffects, CrcSuppressionAndDiscardOfCrcErrors) {
    const Outcome good1 = {104, 0}, good2 = {105, 0}, bad1 = {100, CRC}, bad2 = {101, CRC};
    const uint16_t no_crc = P1_NO_CRC | P2_NO_CRC;
    const EffectCase cases[] = {
        {"CRC on", 0, PROMISCUOUS, 100, good1, good2},
        {"CRC on, errors discarded: none to discard", 0, PROMISCUOUS | DISCARD_CRC, 100, good1, good2},
        {"no CRC", no_crc, PROMISCUOUS, 100, bad1, bad2},
        {"no CRC, errors discarded", no_crc, PROMISCUOUS | DISCARD_CRC, 100, DROPPED, DROPPED},
        {"P1 without CRC", P1_NO_CRC, PROMISCUOUS, 100, bad1, good2},
        {"P1 without CRC, errors discarded", P1_NO_CRC, PROMISCUOUS | DISCARD_CRC, 100, DROPPED, good2},
        {"P2 without CRC", P2_NO_CRC, PROMISCUOUS, 100, good1, bad2},
        {"P2 without CRC, errors discarded", P2_NO_CRC, PROMISCUOUS | DISCARD_CRC, 100, good1, DROPPED},
    };
    for (const EffectCase& c : cases) check_effects(c);
}

// Long frames (above 1522 bytes with the FCS) pass unless discard-long is set; frames
// above 2048 bytes are cut there by the receive watchdog unless it is disabled.
TEST(RegisterEffects, LongFramesAndTheWatchdog) {
    const Outcome cut = {2048, WATCHDOG};
    const EffectCase cases[] = {
        {"1522 and 1523 bytes, long passed", 0, PROMISCUOUS, 1518, {1522, 0}, {1523, 0}},
        {"1522 and 1523 bytes, long discarded", 0, PROMISCUOUS | DISCARD_LONG, 1518, {1522, 0}, DROPPED},
        {"2048 and 2049 bytes, watchdog on", 0, PROMISCUOUS, 2044, {2048, 0}, cut},
        {"2048 and 2049 bytes, watchdog off", 0, PROMISCUOUS | NO_WATCHDOG, 2044, {2048, 0}, {2049, 0}},
        {"2103 and 2104 bytes, watchdog on", 0, PROMISCUOUS, 2099, cut, cut},
        {"2103 and 2104 bytes, watchdog off", 0, PROMISCUOUS | NO_WATCHDOG, 2099, {2103, 0}, {2104, 0}},
        {"2103 and 2104 bytes, long discarded", 0, PROMISCUOUS | DISCARD_LONG, 2099, DROPPED, DROPPED},
        {"2103 and 2104 bytes, long discarded, watchdog off", 0, PROMISCUOUS | DISCARD_LONG | NO_WATCHDOG,
         2099, DROPPED, DROPPED},
    };
    for (const EffectCase& c : cases) check_effects(c);
}

// The run's own frames go to the broadcast address: they pass with and without
// promiscuous mode.
TEST(RegisterEffects, BroadcastFramesPassWithAndWithoutPromiscuousMode) {
    const EffectCase cases[] = {
        {"not promiscuous", 0, 0x00, 100, {104, 0}, {105, 0}},
        {"promiscuous", 0, PROMISCUOUS, 100, {104, 0}, {105, 0}},
        {"all multicast", 0, ALL_MULTICAST, 100, {104, 0}, {105, 0}},
    };
    for (const EffectCase& c : cases) check_effects(c);
}

// With nothing plugged in, frames come back only round an internal loop, or round the
// transceiver's echo at 10 Mbit/s half duplex; with a loopback plug as well, once.
TEST(RegisterEffects, LoopbackModesWithoutACable) {
    const Outcome back1 = {104, 0}, back2 = {105, 0};
    const EffectCase cases[] = {
        {"normal, 100 full", 0, PROMISCUOUS, 100, DROPPED, DROPPED, 0, 4, "cable=none"},
        {"normal, 100 half", 0, PROMISCUOUS, 100, DROPPED, DROPPED, 0, 3, "cable=none"},
        {"normal, 10 full", 0, PROMISCUOUS, 100, DROPPED, DROPPED, 0, 2, "cable=none"},
        {"normal, 10 half: the echo", 0, PROMISCUOUS, 100, back1, back2, 0, 1, "cable=none"},
        {"MAC loopback", 0, PROMISCUOUS, 100, back1, back2, MAC_LOOPBACK, 4, "cable=none"},
        {"MAC loopback, 10 half", 0, PROMISCUOUS, 100, back1, back2, MAC_LOOPBACK, 1, "cable=none"},
        {"PHY digital loopback", 0, PROMISCUOUS, 100, back1, back2, PHY_DIGITAL_LOOPBACK, 4, "cable=none"},
        {"PHY analog loopback (runs at 10 full)", 0, PROMISCUOUS, 100, back1, back2, PHY_ANALOG_LOOPBACK, 4,
         "cable=none"},
        {"MAC loopback and a plug: once", 0, PROMISCUOUS, 100, back1, back2, MAC_LOOPBACK, 4, ""},
        {"PHY loopback and a plug: once", 0, PROMISCUOUS, 100, back1, back2, PHY_DIGITAL_LOOPBACK, 4, ""},
        {"echo and a plug: once", 0, PROMISCUOUS, 100, back1, back2, 0, 1, ""},
    };
    for (const EffectCase& c : cases) check_effects(c);
}

// Forced collisions: every frame is given up after its sixteenth attempt, reported done
// but never received. The back-off between attempts sets how many frames a run gets
// through: the standard one grows to a thousand slots, the enhanced one stays at two.
TEST(RegisterEffects, ForcedCollisionsAndTheBackOff) {
    constexpr uint16_t FORCE_COLLISION = 0x10, ENHANCED_BACKOFF = 0x20;
    struct Case {
        uint16_t reg02;
        uint32_t fewest_done, most_done;
    } cases[] = {
        {0, 1, 10},
        {ENHANCED_BACKOFF, 100, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reg02 " + std::to_string(c.reg02));
        RegisterRun t;
        test_settings.reg00_image = FORCE_COLLISION;
        test_settings.reg02_image = c.reg02;
        t.run(4);
        const RunCounters& rc = run_counters;
        EXPECT_GE(rc.tx_done_count, c.fewest_done);
        EXPECT_LE(rc.tx_done_count, c.most_done);
        EXPECT_EQ(rc.rx_frame_count, 0u);
    }
}

// A frame from the far end, FCS included.
std::vector<uint8_t> frame_to(const std::array<uint8_t, 6>& destination, size_t length) {
    std::vector<uint8_t> f(destination.begin(), destination.end());
    const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    f.insert(f.end(), source, source + 6);
    for (size_t i = f.size(); i < length; ++i) f.push_back(uint8_t(i));
    const uint32_t fcs = ethernet_crc32(f);
    for (int k = 0; k < 4; ++k) f.push_back(uint8_t(fcs >> (8 * k)));
    return f;
}

// The address filters on frames the far end sends while the run transmits nothing: a
// different number of frames to each kind of address, so the count tells which passed.
TEST(RegisterEffects, AddressFiltersOnFramesFromTheFarEnd) {
    constexpr uint32_t BROADCASTS = 2, OWN = 3, OTHERS = 5, GROUPS = 7;
    struct Case {
        uint16_t reg05;
        uint32_t received;
        uint32_t multicast;   // the group bit: broadcasts and group addresses
    } cases[] = {
        {0x00, BROADCASTS + OWN, BROADCASTS},
        {PROMISCUOUS, BROADCASTS + OWN + OTHERS + GROUPS, BROADCASTS + GROUPS},
        {ALL_MULTICAST, BROADCASTS + OWN + GROUPS, BROADCASTS + GROUPS},
        {PROMISCUOUS | ALL_MULTICAST, BROADCASTS + OWN + OTHERS + GROUPS, BROADCASTS + GROUPS},
        {PASS_RUNTS | DISCARD_CRC | DISCARD_LONG, BROADCASTS + OWN, BROADCASTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reg05 " + std::to_string(c.reg05));
        RegisterRun t;
        test_settings.transmit_enable = 0;
        test_settings.reg05_image = c.reg05;
        std::array<uint8_t, 6> own;
        for (int i = 0; i < 6; ++i) own[i] = adapter_info.mac_address[i];
        const std::array<uint8_t, 6> broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::array<uint8_t, 6> other = {0x02, 0x00, 0x57, 0x58, 0x73, 0x01};
        const std::array<uint8_t, 6> group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        // They arrive a little after reception is turned on, 20 microseconds apart.
        uint64_t at = t.bench.pc.now_ns() + (PROGRAMMING_MS + 5) * MS;
        auto send = [&](const std::array<uint8_t, 6>& to, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i, at += 20'000)
                t.chip().receive_from_cable(frame_to(to, 100), at);
        };
        send(broadcast, BROADCASTS);
        send(own, OWN);
        send(other, OTHERS);
        send(group, GROUPS);
        t.run(4);

        const RunCounters& rc = run_counters;
        EXPECT_EQ(rc.tx_done_count, 0u);
        EXPECT_EQ(rc.rx_frame_count, c.received);
        EXPECT_EQ(rc.multicast_count, c.multicast);
        EXPECT_EQ(rx_bytes(rc), 104u * c.received);
        EXPECT_EQ(rc.hw_crc_error_count + rc.runt_count + rc.watchdog_count, 0u);
    }
}

// The whole road: REG_02 and REG_05 set on their screens, short lengths on the operation
// parameter form, then an advanced run from the main menu counts runts.
TEST(RegisterEffects, RuntsSetOnTheFormsShowInTheNextRun) {
    TempDir dir;
    SimBench bench;
    HeadlessConsole con;
    // The throughput lines over the panel, looked for once a millisecond of machine time
    // (a watch on the timer line would hold up the adapter's interrupt all run long).
    ScreenProbe result(bench.pc, con, [](const HeadlessConsole& c) { return shows_at(c, 4, 9, "RX Perf"); });

    con.key(' ');   // past the warning
    // "REG_02 setting        ": P2 and P1 pad off (rows 3 and 5).
    con.keys({PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER});
    con.keys({PC_DOWN, PC_DOWN, PC_ENTER, '1', PC_ENTER, PC_DOWN, PC_DOWN, PC_ENTER, '1', PC_ENTER, PC_ESC});
    // "REG_05 setting        ": Pass Runt PKT (row 5) to 1.
    con.keys({PC_DOWN, PC_ENTER, PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER, '1', PC_ENTER, PC_ESC});
    // "Operation Parameter   ": lengths 40 to 59.
    con.keys({PC_UP, PC_UP, PC_UP, PC_ENTER});
    con.keys({PC_ENTER, '4', '0', PC_ENTER, PC_DOWN, PC_ENTER, '5', '9', PC_DEL, PC_DEL, PC_ENTER, PC_ESC});
    // "Advance Diagnostic    " in "100M Full Duplex", stopped after a while, the
    // result closed, and the main menu left.
    con.keys({PC_UP, PC_ENTER, PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER});
    con.key_after_ms(' ', PROGRAMMING_MS + RUN_MS);
    con.key_after_ms(' ', 5);
    con.key(PC_ESC);

    const char* argv[] = {"wxtest"};
    EXPECT_EQ(program_main(1, argv), 0);
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());

    EXPECT_EQ(test_settings.reg02_image, P1_NO_PAD | P2_NO_PAD);
    EXPECT_EQ(test_settings.reg05_image, PROMISCUOUS | PASS_RUNTS);
    EXPECT_EQ(test_settings.start_length, 40);
    EXPECT_EQ(test_settings.end_length, 59);

    const RunCounters& rc = run_counters;
    ASSERT_GT(rc.tx_done_count, 100u);
    EXPECT_NEAR(double(rc.rx_frame_count), double(rc.tx_done_count), 1.0);
    EXPECT_EQ(rc.runt_count, rc.rx_frame_count) << "every frame 44 to 63 bytes long";
    EXPECT_EQ(rc.hw_crc_error_count, 0u);
    // The lengths 40 to 59 in turn, each with its FCS.
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < rc.rx_frame_count; ++i) bytes += 44 + i % 20;
    EXPECT_EQ(rx_bytes(rc), bytes);

    ASSERT_TRUE(result.shot.has_value());
    const std::string runts = result.shot->cols(22, 18, 25);
    EXPECT_NE(runts, "00000000") << "the panel's Runt Frame row";
    EXPECT_EQ(runts, result.shot->cols(11, 18, 25)) << "as many runts as frames received";
}

}   // namespace
