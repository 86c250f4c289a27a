// WXTEST_SIM: arbitrary text given to parse_bench_config. Nothing may crash; a text that
// does not parse names its word and leaves the configuration alone; one that parses
// gives a bench the simulated PC can be built from and probed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/bench_config.h"
#include "sim/pc.h"

namespace {

void check(bool ok, const char* what, std::string_view text) {
    if (!ok) {
        fprintf(stderr, "bench config: %s (text \"%.*s\")\n", what, static_cast<int>(text.size()),
                text.data());
        abort();
    }
}

// What ends a word: a blank, or the ';' between two card descriptions.
bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; }

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BenchConfig config;
    // A marker: a failed parse must leave the record as it was.
    config.cards.front().irq = 9;
    config.cards.front().base = 0x1230;
    std::string error = "unchanged";
    const bool ok = parse_bench_config(text, config, error);
    if (!ok) {
        check(!error.empty(), "a failure without a message", text);
        check(config.cards.size() == 1 && config.cards[0].irq == 9 && config.cards[0].base == 0x1230,
              "a failed parse changed the configuration", text);
        // The message names the word that is wrong, or the description that is (an empty
        // one, or one whose default base another already has). It never carries a control
        // byte of the text, which would act on the terminal it is printed on.
        bool named = error.find(": description ") != std::string::npos;
        for (size_t i = 0; i < text.size() && !named;) {
            if (ends_word(text[i])) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < text.size() && !ends_word(text[end])) ++end;
            // Words are echoed with their control and non-ASCII bytes escaped.
            named = error.find(printable(text.substr(i, end - i))) != std::string::npos;
            i = end;
        }
        check(named, "the message names no word of the text", text);
        for (const char c : error)
            check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F,
                  "a message with a raw control or non-ASCII byte", text);
        return 0;
    }
    check(config.cards.size() <= max_cards, "more than 16 cards", text);
    check(config.bus_ns >= 1 && config.bus_ns <= max_bus_ns, "a bus cost out of range", text);
    bool tap = false;
    for (const CardConfig& card : config.cards) {
        check(card.irq <= 15, "irq above 15", text);
        check(card.base <= 0xFFF0, "a base whose ports pass 0xFFFF", text);
        for (const CardConfig& other : config.cards)
            check(&other == &card || other.base != card.base, "two cards at one base", text);
        tap |= card.cable == CableKind::Tap;
    }

    // Build the bench (without touching the host: no tap device, no capture file) and
    // read the identity registers at every base, as the probe does.
    if (tap || !config.pcap_path.empty()) return 0;
    SimPc pc(config, TimeMode::Virtual);
    for (const CardConfig& card : config.cards) {
        const uint16_t b = card.base;
        pc.out8(b, 0x28);
        (void)pc.in8(static_cast<uint16_t>(b + 4));
        pc.out8(b, 0x00);
        pc.out8(static_cast<uint16_t>(b + 4), 0x01);   // a software reset
        pc.delay_ms(1);
    }
    pc.quiesce();
    return 0;
}
