/*
 * Judges a card by the address already in its BenchCard and by one fresh EEPROM read, and writes
 * the outcome into the caller's record.
 */
#include "batch/identity.h"

#include <algorithm>
#include <cstdio>

#include "batch/serial_input.h"
#include "batch/steps.h"
#include "chip/registers.h"

namespace batch {

namespace {

// The word the step reads itself: the first of the MAC address.
constexpr uint8_t identity_word = 0;

}   // namespace

// The first fault found wins: a duplicate that is also out of range is reported as a duplicate.
MacFault mac_fault(const BenchCard& card, const std::vector<BenchCard>& bench, const TestPlan& plan) {
    using report::CauseId;
    const Mac& mac = card.mac;
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0x00; })) return {"all zeros"};
    // Must come before the multicast test, which FF in the first byte would also meet.
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0xFF; })) return {"all ones"};
    if ((mac[0] & 0x01) != 0) return {"a multicast address"};
    for (const BenchCard& other : bench)
        if (other.base != card.base && other.mac == mac)
            return {"also the card's at " + socket_text(other.base), CauseId::IdentityMacDuplicate};
    // Both ends are in range; mac_last is read unchecked, so a plan with mac_first must set it
    // too.
    if (plan.mac_first && (mac < *plan.mac_first || mac > *plan.mac_last))
        return {mac_text(mac) + " outside " + mac_text(*plan.mac_first) + "-" + mac_text(*plan.mac_last),
                CauseId::IdentityMacRange};
    return {};
}

void run_identity(const BenchCard& card, const std::vector<BenchCard>& bench, const TestPlan& plan,
                  report::StepRecord& record) {
    uint16_t word = 0;
    // Only the answer counts; word is not compared with card.mac.
    const bool answered = eeprom_read_answered(card.base, identity_word, word);
    const MacFault fault = mac_fault(card, bench, plan);
    record.message = !answered ? "EEPROM ERR" : !fault.text.empty() ? "MAC ERR: " + fault.text : "PASS";
    // Depends on the exact text above, so the two literals must change together.
    record.verdict = record.message == "PASS" ? report::Verdict::Pass : report::Verdict::Fail;
    record.exit_bits = record.verdict == report::Verdict::Pass ? 0 : exit_reset_values;
    // An unanswered read outranks a MAC fault, as in the message.
    if (record.verdict == report::Verdict::Fail)
        record.cause = report::cause_code(!answered ? report::CauseId::IdentityEeprom : fault.cause);
}

}   // namespace batch
