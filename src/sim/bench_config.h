// The simulated bench as WXTEST_SIM describes it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "sim/card_parts.h"

// The address of the bench's first card when no mac= is given: locally administered.
inline constexpr std::array<uint8_t, 6> default_mac{0x02, 0x00, 0x57, 0x58, 0x73, 0x00};

// One adapter card.
struct CardConfig {
    uint16_t base = 0x300;
    IoStrap io = IoStrap::Word;
    std::array<uint8_t, 6> mac = default_mac;
    uint8_t irq = 3;
    CableKind cable = CableKind::Plug;
    std::string tap_name;   // cable=tap:NAME
    std::vector<Fault> faults;
};

// The modelled cost of one port access when bus= is not given: small enough that the
// wire, not the bus, sets the pace with one frame in flight (the longest frames are the
// binding case: some 1,545 accesses between two frames against a 960 ns gap).
inline constexpr uint32_t default_bus_ns = 1;
inline constexpr uint32_t max_bus_ns = 1'000'000;
inline constexpr size_t max_cards = 16;

struct BenchConfig {
    // One entry per card, in the order WXTEST_SIM gives them; empty: WXTEST_SIM=none.
    std::vector<CardConfig> cards{CardConfig{}};
    std::string pcap_path;              // pcap=FILE
    uint32_t bus_ns = default_bus_ns;   // bus=NS
};

// Parses the WXTEST_SIM text (empty: the defaults). On a word that does not parse,
// returns false, leaves config alone and sets error to a message that names the word
// (and, on a bench of several descriptions, the card).
bool parse_bench_config(std::string_view text, BenchConfig& config, std::string& error);

// The address of the index-th card of a description that gives several bases: the
// description's address plus index in the low 24 bits (the part a maker numbers its
// cards by), so that the cards never share an address.
std::array<uint8_t, 6> mac_plus(const std::array<uint8_t, 6>& mac, size_t index);

// A message that echoes what the user wrote, made safe to print: a control byte (an
// escape sequence would act on the terminal) or a byte outside ASCII shows as \xHH.
std::string printable(std::string_view text);
