// What a card is built with, in the chip's and the board's own terms: the faults its
// chip shows, its data-width strap and the kind of cable plugged into it. WXTEST_SIM's
// parser fills these in; the chip and the board know nothing of the parser.
#pragma once
#include <cstdint>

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
    uint8_t reg = 0;           // ResetValue: register
    uint8_t value = 0;         // ResetValue: value; RxStatus: bits
    uint32_t every = 0;        // WireNoise, SramCorrupt: every N-th frame
    uint32_t from_frame = 0;   // @N: active from the N-th frame sent after a reset (0: always)
};

enum class IoStrap : uint8_t { Word = 0, Dword = 1, Byte = 2 };   // register 0xFE bits 7:6
enum class CableKind { Plug, None, Tap };
