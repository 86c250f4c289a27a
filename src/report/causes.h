// Why a step failed, as a short stable code beside its message: the message keeps the
// values a person reads ("REG_08 ERR", "HW CRC 3 above 0"), the cause is what failures are
// counted by ("reset-values.register", "advanced.counter.hw-crc"). A unit's cause is its
// first failing step's. Every cause is a row of the one table below; the batch takes its
// causes from the diagnostics' result records, and the results database's migration gives
// the failing steps of older versions theirs by how their messages begin.
#pragma once
#include <cstddef>
#include <string_view>

namespace report {

enum class CauseId {
    UnitAbsent,
    IdentityEeprom,
    IdentityMacDuplicate,
    IdentityMacRange,
    IdentityMacInvalid,
    ResetValuesRegister,
    LoopbackTx,
    LoopbackNoFrame,
    LoopbackStatus,
    LoopbackLength,
    LoopbackData,
    AdvancedNoFrame,
    AdvancedLostFrames,
    AdvancedRatio,
    AdvancedBytesPerS,
    CounterTxCount,
    CounterRxCount,
    CounterHwCrc,
    CounterTxColli,
    CounterExceCol,
    CounterSoftCrc,
    CounterFifoOver,
    CounterAligmentErr,
    CounterPhysicalErr,
    CounterWatchDog,
    CounterLateCollis,
    CounterMulticastF,
    CounterRuntFrame,
    StationWorkerLost,
    Unclassified,
};

struct Cause {
    CauseId id;
    std::string_view code;          // what the records carry
    std::string_view test;          // the step that fails with it
    std::string_view measurement;   // an advanced step's measurement whose failure it is, or ""
    // How the message of an older record with this cause begins, as a LIKE pattern over the
    // message with its runs of blanks collapsed, tried in the table's order; "" when older
    // records cannot have it.
    std::string_view older_message;
};

inline constexpr Cause causes[] = {
    {CauseId::UnitAbsent, "unit.absent", "identity", "", ""},
    {CauseId::IdentityEeprom, "identity.eeprom", "identity", "", "EEPROM ERR%"},
    {CauseId::IdentityMacDuplicate, "identity.mac-duplicate", "identity", "", "MAC ERR: also %"},
    {CauseId::IdentityMacRange, "identity.mac-range", "identity", "", "MAC ERR: % outside %"},
    // All zeros, all ones, a multicast address; after the two above, whose messages begin alike.
    {CauseId::IdentityMacInvalid, "identity.mac-invalid", "identity", "", "MAC ERR: a%"},
    {CauseId::ResetValuesRegister, "reset-values.register", "reset-values", "", "REG%"},
    {CauseId::LoopbackTx, "loopback.tx", "loopback", "", "TX ERR%"},
    {CauseId::LoopbackNoFrame, "loopback.no-frame", "loopback", "", "NO PKT%"},
    {CauseId::LoopbackStatus, "loopback.status", "loopback", "", "STS ERR%"},
    {CauseId::LoopbackLength, "loopback.length", "loopback", "", "LEN ERR%"},
    {CauseId::LoopbackData, "loopback.data", "loopback", "", "DATA ERR%"},
    {CauseId::AdvancedNoFrame, "advanced.no-frame", "advanced", "", "no frame sent%"},
    {CauseId::AdvancedLostFrames, "advanced.lost-frames", "advanced", "", "lost % frames%"},
    {CauseId::AdvancedRatio, "advanced.ratio", "advanced", "ratio", "ratio %"},
    {CauseId::AdvancedBytesPerS, "advanced.bytes-per-s", "advanced", "bytes_per_s", "bytes_per_s %"},
    {CauseId::CounterTxCount, "advanced.counter.tx-count", "advanced", "TX Count", "TX Count %"},
    {CauseId::CounterRxCount, "advanced.counter.rx-count", "advanced", "RX Count", "RX Count %"},
    {CauseId::CounterHwCrc, "advanced.counter.hw-crc", "advanced", "HW CRC", "HW CRC %"},
    {CauseId::CounterTxColli, "advanced.counter.tx-colli", "advanced", "TX Colli", "TX Colli %"},
    {CauseId::CounterExceCol, "advanced.counter.exce-col", "advanced", "Exce Col", "Exce Col %"},
    {CauseId::CounterSoftCrc, "advanced.counter.soft-crc", "advanced", "SOFT CRC", "SOFT CRC %"},
    {CauseId::CounterFifoOver, "advanced.counter.fifo-over", "advanced", "FIFO Over", "FIFO Over %"},
    {CauseId::CounterAligmentErr, "advanced.counter.aligmenterr", "advanced", "AligmentErr", "AligmentErr %"},
    {CauseId::CounterPhysicalErr, "advanced.counter.physicalerr", "advanced", "PhysicalErr", "PhysicalErr %"},
    {CauseId::CounterWatchDog, "advanced.counter.watchdog", "advanced", "WatchDog", "WatchDog %"},
    {CauseId::CounterLateCollis, "advanced.counter.late-collis", "advanced", "Late Collis", "Late Collis %"},
    {CauseId::CounterMulticastF, "advanced.counter.multicast-f", "advanced", "Multicast F", "Multicast F %"},
    {CauseId::CounterRuntFrame, "advanced.counter.runt-frame", "advanced", "Runt Frame", "Runt Frame %"},
    // The station lost the worker that tested the unit's socket (it died, or stopped
    // answering): the step in progress is interrupted with this cause, and so is the unit.
    {CauseId::StationWorkerLost, "station.worker-lost", "", "", ""},
    // An older record's failure whose message names none of the causes above.
    {CauseId::Unclassified, "unclassified", "", "", ""},
};

constexpr bool causes_in_order() {
    for (size_t i = 0; i < std::size(causes); ++i)
        if (static_cast<size_t>(causes[i].id) != i) return false;
    return true;
}
static_assert(causes_in_order(), "the table's rows are in the order of CauseId");

constexpr std::string_view cause_code(CauseId id) { return causes[static_cast<size_t>(id)].code; }

// The cause of a failing measurement of an advanced step; Unclassified for a name no row has.
constexpr CauseId measurement_cause(std::string_view measurement) {
    for (const Cause& cause : causes)
        if (!cause.measurement.empty() && cause.measurement == measurement) return cause.id;
    return CauseId::Unclassified;
}

}   // namespace report
