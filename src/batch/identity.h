// The identity step: the MAC address the probe read from the card's EEPROM is one a card
// may carry (not all zeros, not all ones, not a multicast address), no other card of the
// bench carries it, and it lies in the plan's range; and the EEPROM answers a read of its
// own, not only the probe's, whose ten polls give up without a word.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "batch/test_plan.h"
#include "report/causes.h"
#include "report/results.h"

namespace batch {

// A card of the bench as the probe found it.
struct BenchCard {
    uint16_t base = 0;
    Mac mac{};
};

// Why the MAC cannot be this card's ("all zeros", "multicast", ...) and its cause, or ""
// when it can.
struct MacFault {
    std::string text;
    report::CauseId cause = report::CauseId::IdentityMacInvalid;
};
MacFault mac_fault(const BenchCard& card, const std::vector<BenchCard>& bench, const TestPlan& plan);

// The step on the card at card.base: "EEPROM ERR" when the EEPROM's busy bit never clears,
// otherwise "MAC ERR: " and the reason, otherwise "PASS".
void run_identity(const BenchCard& card, const std::vector<BenchCard>& bench, const TestPlan& plan,
                  report::StepRecord& record);

}   // namespace batch
