// The simulated bench as WXTEST_SIM describes it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FaultKind {
    ResetValue,    // reset:RR=VV
    TxStuck,       // tx-stuck
    RxLost,        // rx-lost
    RxStatus,      // rx-status:BB
    RxNoFcs,       // rx-nofcs
    RxData,        // rx-data
    WireNoise,     // wire-noise:N
    SramCorrupt,   // sram-corrupt:N
    EepromBusy,    // eeprom-busy
};

struct Fault {
    FaultKind kind;
    uint8_t reg = 0;          // ResetValue: register
    uint8_t value = 0;        // ResetValue: value; RxStatus: bits
    uint32_t every = 0;       // WireNoise, SramCorrupt: every N-th frame
    uint32_t from_frame = 0;  // @N: active from the N-th frame sent after a reset (0: always)
};

enum class IoStrap : uint8_t { Word = 0, Dword = 1, Byte = 2 };   // register 0xFE bits 7:6
enum class CableKind { Plug, None, Tap };

struct BenchConfig {
    bool no_adapter = false;                  // WXTEST_SIM=none
    std::vector<uint16_t> bases{0x300};
    IoStrap io = IoStrap::Word;
    std::array<uint8_t, 6> mac{0x02, 0x00, 0x57, 0x58, 0x73, 0x00};
    uint8_t irq = 3;
    CableKind cable = CableKind::Plug;
    std::string tap_name;                     // cable=tap:NAME
    std::string pcap_path;                    // pcap=FILE
    std::vector<Fault> faults;
};

// Parses the WXTEST_SIM text (empty: the defaults). On a word that does not parse,
// returns false and sets error to a message that names the word.
bool parse_bench_config(std::string_view text, BenchConfig& config, std::string& error);

// A message that echoes what the user wrote, made safe to print: a control byte (an
// escape sequence would act on the terminal) or a byte outside ASCII shows as \xHH.
std::string printable(std::string_view text);
