/*
 * Feeds bench descriptions to parse_bench_config and checks the BenchConfig or the error message
 * that comes back. Accepted texts go through parse_ok, which also requires an empty error, and the
 * tests then look at the cards and the bench-wide settings. Refused texts call the parser directly
 * on a config marked with irq 9, so that the tables can check the message and also that the config
 * was left as it was. Most cases are rows of a table, and a new rule of the syntax usually needs a
 * row in both the good and the bad table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include "sim/bench_config.h"

namespace {

// Uses EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
// function that returns one. After a failed parse the test therefore goes on with whatever config
// holds, so callers check the number of cards before they index them.
BenchConfig parse_ok(std::string_view text) {
    BenchConfig config;
    std::string error;
    EXPECT_TRUE(parse_bench_config(text, config, error)) << text << ": " << error;
    EXPECT_EQ(error, "");
    return config;
}

// Keeps the order of the cards, so a comparison with its result checks their places in the bench
// as well as their addresses.
std::vector<uint16_t> bases_of(const BenchConfig& c) {
    std::vector<uint16_t> bases;
    for (const CardConfig& card : c.cards) bases.push_back(card.base);
    return bases;
}

// The first card, or a defaulted one where there is none (a test then fails elsewhere).
CardConfig first(const BenchConfig& c) { return c.cards.empty() ? CardConfig{} : c.cards.front(); }

// Fields left out of an expected Fault take their defaults and are compared too. A row that gives
// just the kind thus also checks that the parser set no register, value or count.
bool same_fault(const Fault& a, const Fault& b) {
    return a.kind == b.kind && a.reg == b.reg && a.value == b.value && a.every == b.every &&
           a.from_frame == b.from_frame;
}

TEST(BenchConfigParse, EmptyOrBlankTextGivesTheDefaultBench) {
    for (std::string_view text : {"", " ", "  \t  "}) {
        const BenchConfig bench = parse_ok(text);
        // ASSERT, because the next line indexes the first card.
        ASSERT_EQ(bench.cards.size(), 1u);
        const CardConfig& c = bench.cards[0];
        EXPECT_EQ(c.base, 0x300);
        EXPECT_EQ(c.io, IoStrap::Word);
        EXPECT_EQ(c.irq, 3);
        EXPECT_EQ(c.cable, CableKind::Plug);
        EXPECT_TRUE(c.faults.empty());
        EXPECT_TRUE(bench.pcap_path.empty());
        EXPECT_EQ(bench.bus_ns, default_bus_ns);
        // Of the first address byte, bit 0 marks a group address and bit 1 a locally administered
        // one. Masking with 0x03 must leave 0x02: a first byte of 0x02 or 0x06 passes, 0x03 or
        // 0x00 does not.
        EXPECT_EQ(c.mac[0] & 0x03, 0x02) << "locally administered, not a group address";
    }
}

TEST(BenchConfigParse, NoneIsABenchWithoutAdapters) {
    // A fresh BenchConfig already holds one card, so the parser has to take it away for "none".
    // One ';' at the end is allowed here as it is after a card.
    for (std::string_view text : {"none", "  none ", "none;"})
        EXPECT_TRUE(parse_ok(text).cards.empty()) << text;
}

TEST(BenchConfigParse, GoodWords) {
    // The check is a function, since the rows look at different parts of the config. The lambdas
    // take auto&, which becomes a const BenchConfig& when std::function calls them.
    struct Case {
        std::string_view text;
        std::function<bool(const BenchConfig&)> holds;
    };
    using V = std::vector<uint16_t>;
    const Case cases[] = {
        {"base=300", [](auto& c) { return bases_of(c) == V{0x300}; }},
        {"base=370", [](auto& c) { return bases_of(c) == V{0x370}; }},
        {"base=300,340",
         [](auto& c) {
             // One base= list makes one card per address.
             return bases_of(c) == V{0x300, 0x340};
         }},
        {"base=340,300",
         [](auto& c) {
             // The cards stand in the order written and are not sorted by address.
             return bases_of(c) == V{0x340, 0x300};
         }},
        {"base=0x310", [](auto& c) { return bases_of(c) == V{0x310}; }},
        {"base=0", [](auto& c) { return bases_of(c) == V{0x000}; }},
        {"base=FFF0", [](auto& c) { return bases_of(c) == V{0xFFF0}; }},
        {"base=2e0", [](auto& c) { return bases_of(c) == V{0x2E0}; }},
        {"io=word", [](auto& c) { return first(c).io == IoStrap::Word; }},
        {"io=dword", [](auto& c) { return first(c).io == IoStrap::Dword; }},
        {"io=byte", [](auto& c) { return first(c).io == IoStrap::Byte; }},
        {"mac=00:1a:2B:3c:4d:ff",
         [](auto& c) { return first(c).mac == std::array<uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF}; }},
        {"irq=0", [](auto& c) { return first(c).irq == 0; }},
        {"irq=10", [](auto& c) { return first(c).irq == 10; }},
        {"irq=15", [](auto& c) { return first(c).irq == 15; }},
        {"cable=plug", [](auto& c) { return first(c).cable == CableKind::Plug; }},
        {"cable=none", [](auto& c) { return first(c).cable == CableKind::None; }},
        {"cable=tap:wx0",
         [](auto& c) { return first(c).cable == CableKind::Tap && first(c).tap_name == "wx0"; }},
        {"cable=tap:wx0 cable=plug",
         [](auto& c) { return first(c).cable == CableKind::Plug && first(c).tap_name.empty(); }},
        {"pcap=/tmp/run.pcap", [](auto& c) { return c.pcap_path == "/tmp/run.pcap"; }},
        {"bus=1", [](auto& c) { return c.bus_ns == 1; }},
        {"bus=1000", [](auto& c) { return c.bus_ns == 1000; }},
        {"bus=1000000", [](auto& c) { return c.bus_ns == 1'000'000; }},
        {"bus=5 bus=7", [](auto& c) { return c.bus_ns == 7; }},
        {"irq=4;", [](auto& c) { return c.cards.size() == 1 && first(c).irq == 4; }},   // a ';' at the end
        {"irq=5 irq=7", [](auto& c) { return first(c).irq == 7; }},   // the later value wins
        {"base=300,310 base=360", [](auto& c) { return bases_of(c) == V{0x360}; }},
        {" io=byte\tirq=4  base=330 ",
         [](auto& c) {
             // Spaces and tabs both separate words, also at the two ends, and base= need not come
             // first.
             return first(c).io == IoStrap::Byte && first(c).irq == 4 && bases_of(c) == V{0x330};
         }},
    };
    // A row whose text is refused fails twice, once in parse_ok with the parser's message and,
    // where the config does not happen to fit, once here.
    for (const Case& c : cases) EXPECT_TRUE(c.holds(parse_ok(c.text))) << c.text;
}

TEST(BenchConfigParse, Faults) {
    struct Case {
        std::string_view text;
        std::vector<Fault> faults;
    };
    // The values after the kind are reg, value, every and from_frame. "wire-noise:3@250" becomes
    // every 3 and from_frame 250, with reg and value 0. Registers and byte values are hex, as in
    // "reset:FE=c5", but the counts after ':' and '@' are decimal, so "@10" is frame 10 and not
    // 16.
    const Case cases[] = {
        {"fault=tx-stuck", {{FaultKind::TxStuck}}},
        {"fault=rx-lost", {{FaultKind::RxLost}}},
        {"fault=rx-nofcs", {{FaultKind::RxNoFcs}}},
        {"fault=rx-data", {{FaultKind::RxData}}},
        {"fault=eeprom-busy", {{FaultKind::EepromBusy}}},
        {"fault=reset:05=3", {{FaultKind::ResetValue, 0x05, 0x03}}},
        {"fault=reset:FE=c5", {{FaultKind::ResetValue, 0xFE, 0xC5}}},
        {"fault=rx-status:82", {{FaultKind::RxStatus, 0, 0x82}}},
        {"fault=wire-noise:1", {{FaultKind::WireNoise, 0, 0, 1}}},
        {"fault=sram-corrupt:100", {{FaultKind::SramCorrupt, 0, 0, 100}}},
        {"fault=tx-stuck@10", {{FaultKind::TxStuck, 0, 0, 0, 10}}},
        {"fault=reset:01=ff@0", {{FaultKind::ResetValue, 0x01, 0xFF, 0, 0}}},
        {"fault=wire-noise:3@250", {{FaultKind::WireNoise, 0, 0, 3, 250}}},
        {"fault=rx-lost,rx-status:01@2,reset:2a=00",
         {{FaultKind::RxLost}, {FaultKind::RxStatus, 0, 0x01, 0, 2}, {FaultKind::ResetValue, 0x2A, 0x00}}},
        {"fault=rx-lost fault=tx-stuck", {{FaultKind::TxStuck}}},   // the later list replaces
    };
    for (const Case& c : cases) {
        const std::vector<Fault> faults = first(parse_ok(c.text)).faults;
        // ASSERT, because the loop below indexes both lists by the length of the expected one. It
        // ends the whole test, so the rows after a wrong count are not run.
        ASSERT_EQ(faults.size(), c.faults.size()) << c.text;
        for (size_t i = 0; i < c.faults.size(); ++i)
            EXPECT_TRUE(same_fault(faults[i], c.faults[i])) << c.text << " fault " << i;
    }
}

TEST(BenchConfigParse, BadWordsAreRefusedByName) {
    // For a text of several words the message must name the one at fault: "irq=3 bogus io=byte"
    // has to quote "bogus" alone. A list counts as one word and is quoted whole, even where a
    // single entry of it is bad.
    struct Case {
        std::string_view text;
        std::string_view word;     // the word the message must quote
        std::string_view reason;   // and a part of its reason
    };
    // The long base= row has 17 addresses to pass the limit of 16. It leaves out 20 and a0 on
    // purpose, as these would be refused for the interrupt controllers and the limit would not be
    // reached for certain. When adding rows, keep to one fault per text, or the message depends on
    // the order of the parser's checks.
    const Case cases[] = {
        {"irq=16", "irq=16", "irq is a line 0-15"},
        {"irq=-1", "irq=-1", "0-15"},
        {"irq=3x", "irq=3x", "0-15"},
        {"irq=", "irq=", "needs a value"},
        {"io=wide", "io=wide", "word, dword or byte"},
        {"base=305", "base=305", "multiple of 10"},
        {"base=10000", "base=10000", "FFF0"},
        {"base=FFF8", "base=FFF8", ""},
        {"base=300,300", "base=300,300", "twice"},
        {"base=300,,310", "base=300,,310", ""},
        {"base=300,", "base=300,", ""},
        {"base=xyz", "base=xyz", ""},
        {"base=20", "base=20", "interrupt controllers"},
        {"base=a0", "base=a0", "interrupt controllers"},
        {"base=0,10,20", "base=0,10,20", "interrupt controllers"},
        {"base=0,10,30,40,50,60,70,80,90,b0,c0,d0,e0,f0,100,110,120",
         "base=0,10,30,40,50,60,70,80,90,b0,c0,d0,e0,f0,100,110,120", "16"},
        {"mac=00:11:22:33:44", "mac=00:11:22:33:44", "six hex bytes"},
        {"mac=00:11:22:33:44:55:66", "mac=00:11:22:33:44:55:66", "six hex bytes"},
        {"mac=0:11:22:33:44:55", "mac=0:11:22:33:44:55", "six hex bytes"},
        {"mac=00:11:22:33:44:gg", "mac=00:11:22:33:44:gg", "six hex bytes"},
        {"cable=loop", "cable=loop", "plug, none or tap:NAME"},
        {"cable=tap:", "cable=tap:", "tap:NAME"},
        {"pcap=", "pcap=", "needs a value"},
        {"fault=bogus", "fault=bogus", "unknown fault \"bogus\""},
        {"fault=tx-stuck,bogus", "fault=tx-stuck,bogus", "\"bogus\""},
        {"fault=tx-stuck,", "fault=tx-stuck,", "unknown fault \"\""},
        {"fault=tx-stuck:1", "fault=tx-stuck:1", "takes no value"},
        {"fault=wire-noise:0", "fault=wire-noise:0", "N from 1"},
        {"fault=wire-noise", "fault=wire-noise", "wire-noise:N"},
        {"fault=sram-corrupt:x", "fault=sram-corrupt:x", "sram-corrupt:N"},
        {"fault=reset:100=1", "fault=reset:100=1", "reset:RR=VV"},
        {"fault=reset:05", "fault=reset:05", "reset:RR=VV"},
        {"fault=reset:05=", "fault=reset:05=", "reset:RR=VV"},
        {"fault=rx-status:1FF", "fault=rx-status:1FF", "rx-status:BB"},
        {"fault=tx-stuck@", "fault=tx-stuck@", "@N"},
        {"fault=tx-stuck@x", "fault=tx-stuck@x", "@N"},
        {"colour=red", "colour=red", "unknown key \"colour\""},
        {"=300", "=300", "unknown key \"\""},
        {"300", "300", "key=value"},
        {"none irq=3", "none", "stands alone"},
        {"irq=3 none", "none", "stands alone"},
        {"irq=3 bogus io=byte", "bogus", "key=value"},
        {"IRQ=3", "IRQ=3", "unknown key"},
        {"bus=0", "bus=0", "bus is the cost of one port access in nanoseconds, 1-1000000"},
        {"bus=1000001", "bus=1000001", "1-1000000"},
        {"bus=-1", "bus=-1", "1-1000000"},
        {"bus=1.5", "bus=1.5", "1-1000000"},
        {"bus=0x10", "bus=0x10", "1-1000000"},
        {"bus=", "bus=", "needs a value"},
    };
    for (const Case& c : cases) {
        BenchConfig config;
        // A default config has one card, so index 0 exists. The default irq is 3 and no row here
        // asks for 9, so a parser that reset or partly filled the config would be noticed.
        config.cards[0].irq = 9;   // must survive a failed parse
        std::string error;
        EXPECT_FALSE(parse_bench_config(c.text, config, error)) << c.text;
        const std::string quoted = "WXTEST_SIM: cannot use \"" + std::string(c.word) + "\": ";
        // rfind with position 0 tries a match at the very start and nowhere else, so the result is
        // 0 if the message begins with the quoted word and npos if not.
        EXPECT_EQ(error.rfind(quoted, 0), 0u) << c.text << " gave: " << error;
        // The reason may stand anywhere in the message, so its other words can change without
        // breaking the table.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " gave: " << error;
        // A parser that emptied the card list would be caught as well: first then gives a
        // defaulted card, whose irq is 3.
        EXPECT_EQ(first(config).irq, 9) << c.text << ": a failed parse leaves the config alone";
    }
}

TEST(BenchConfigParse, MessageForABadIrqReadsInFull) {
    BenchConfig config;
    std::string error;
    ASSERT_FALSE(parse_bench_config("irq=16", config, error));
    // The table above checks a beginning and a fragment; this comparison fixes the whole text, so
    // anything added at the end shows up.
    EXPECT_EQ(error, "WXTEST_SIM: cannot use \"irq=16\": irq is a line 0-15");
}

// A bench of different cards: one description per card, each with words of its own.
TEST(BenchConfigCards, EachDescriptionIsACardWithItsOwnWords) {
    // The first card sets just its base and shows the defaults, the second changes irq, io and
    // faults, and the third goes back to the default irq and io after it.
    const BenchConfig bench = parse_ok(
        "base=300; base=320 fault=reset:08=36 irq=5 io=byte; base=340 fault=wire-noise:10 cable=none");
    // ASSERT, because the references below index up to the third card.
    ASSERT_EQ(bench.cards.size(), 3u);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the list at its commas into several macro arguments.
    EXPECT_EQ(bases_of(bench), (std::vector<uint16_t>{0x300, 0x320, 0x340}));
    const CardConfig& a = bench.cards[0];
    const CardConfig& b = bench.cards[1];
    const CardConfig& c = bench.cards[2];
    EXPECT_TRUE(a.faults.empty());
    EXPECT_EQ(a.irq, 3);
    EXPECT_EQ(a.io, IoStrap::Word);
    ASSERT_EQ(b.faults.size(), 1u);
    // Both halves of "reset:08=36" are hex, giving register 0x08 and value 0x36.
    EXPECT_TRUE(same_fault(b.faults[0], Fault{FaultKind::ResetValue, 0x08, 0x36}));
    EXPECT_EQ(b.irq, 5);
    EXPECT_EQ(b.io, IoStrap::Byte);
    EXPECT_EQ(b.cable, CableKind::Plug);
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_TRUE(same_fault(c.faults[0], Fault{FaultKind::WireNoise, 0, 0, 10}));
    EXPECT_EQ(c.irq, 3) << "a card's words do not leak into the next";
    EXPECT_EQ(c.cable, CableKind::None);
    // No card names its address: each gets the default one counted on by its place.
    EXPECT_EQ(a.mac, default_mac);
    // The place counts from 0 over the whole bench, so the second card is one above the default
    // address.
    EXPECT_EQ(b.mac, mac_plus(default_mac, 1));
    EXPECT_EQ(c.mac, mac_plus(default_mac, 2));
}

TEST(BenchConfigCards, SeveralBasesGiveIdenticalCardsButForTheMac) {
    const BenchConfig bench = parse_ok("base=300,340,360 irq=7 io=dword mac=02:11:22:33:44:fe fault=rx-lost");
    ASSERT_EQ(bench.cards.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const CardConfig& card = bench.cards[i];
        EXPECT_EQ(card.irq, 7);
        EXPECT_EQ(card.io, IoStrap::Dword);
        ASSERT_EQ(card.faults.size(), 1u);
        EXPECT_EQ(card.faults[0].kind, FaultKind::RxLost);
    }
    EXPECT_EQ(bench.cards[0].mac, (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0xFE}));
    EXPECT_EQ(bench.cards[1].mac, (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0xFF}));
    // Counting on carries into the next byte: 44:FE, then 44:FF, then 45:00.
    EXPECT_EQ(bench.cards[2].mac, (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x45, 0x00}));

    // Mixed with single cards: a description's own mac= counts from itself, and the
    // others count on by their place in the bench.
    const BenchConfig mixed =
        parse_ok("base=300,310 mac=02:00:00:00:00:10; base=320; base=330 mac=02:00:00:00:00:01");
    EXPECT_EQ(bases_of(mixed), (std::vector<uint16_t>{0x300, 0x310, 0x320, 0x330}));
    // The second card of the first description is one above that description's own mac=: 0x10 + 1.
    EXPECT_EQ(mixed.cards[1].mac[5], 0x11);
    // This card is third in the bench and has no mac=, so it gets the default address plus 2. It
    // does not go on from the 0x11 of the card before it.
    EXPECT_EQ(mixed.cards[2].mac, mac_plus(default_mac, 2));
    // A mac= is taken as written for the first card of its description; the place in the bench,
    // here 3, is not added.
    EXPECT_EQ(mixed.cards[3].mac[5], 0x01);
}

TEST(BenchConfigCards, BenchWideKeysStandInAnyDescription) {
    // The three texts put the keys in the first description, in the last one, and one in each, and
    // must all give the same bench.
    for (std::string_view text :
         {"base=300 pcap=/tmp/a.pcap bus=1000; base=320", "base=300; base=320 bus=1000 pcap=/tmp/a.pcap",
          "base=300 bus=1000; base=320 pcap=/tmp/a.pcap"}) {
        const BenchConfig bench = parse_ok(text);
        EXPECT_EQ(bench.cards.size(), 2u) << text;
        EXPECT_EQ(bench.pcap_path, "/tmp/a.pcap") << text;
        EXPECT_EQ(bench.bus_ns, 1000u) << text;
    }
}

TEST(BenchConfigCards, SixteenCardsInAllAtMost) {
    // Eight cards from one description and eight more from descriptions of their own: the limit
    // counts cards over the whole bench, whichever way they are written.
    std::string sixteen = "base=300,310,320,330,340,350,360,370";
    const char* more[] = {"380", "390", "3a0", "3b0", "3c0", "3d0", "3e0", "3f0"};
    for (const char* base : more) sixteen += std::string("; base=") + base;
    EXPECT_EQ(parse_ok(sixteen).cards.size(), 16u);

    BenchConfig config;
    std::string error;
    // This is the 17th card but the 10th description: one with eight bases, eight with one base
    // each, and this one.
    EXPECT_FALSE(parse_bench_config(sixteen + "; base=400", config, error));
    EXPECT_EQ(error, "WXTEST_SIM: cannot use \"base=400\" in description 10: at most 16 adapters in all");
}

// Refusals that concern several descriptions: the message names the word where there is
// one, and always the description (from 1).
TEST(BenchConfigCards, ClashesAndEmptyDescriptionsAreRefused) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Empty descriptions are counted too, so "base=300;;base=320" complains about number 2. One
    // ';' may end the text, but in "base=300; ;" the blank between the two is a description. A
    // description without base= takes the default 300 and can clash with it, and a bench-wide key
    // given twice is refused even when both values agree, as with the two bus=5.
    const Case cases[] = {
        {"base=300; base=320 irq=16",
         "WXTEST_SIM: cannot use \"irq=16\" in description 2: irq is a line 0-15"},
        {"base=300,320; base=340,320",
         "WXTEST_SIM: cannot use \"base=340,320\" in description 2: description 1 has base 320 already"},
        {"base=300; irq=5",
         "WXTEST_SIM: description 2: no base= given, and description 1 has the default base 300 already"},
        {"base=300;;base=320",
         "WXTEST_SIM: description 2: empty; each description between two ';' is one card"},
        {";base=320", "WXTEST_SIM: description 1: empty; each description between two ';' is one card"},
        {"base=300; ;", "WXTEST_SIM: description 2: empty; each description between two ';' is one card"},
        {"base=300 pcap=a; base=320 pcap=b",
         "WXTEST_SIM: cannot use \"pcap=b\" in description 2: pcap is for the whole bench, and description 1 "
         "gives it already"},
        {"base=300 bus=5; base=310; base=320 bus=5",
         "WXTEST_SIM: cannot use \"bus=5\" in description 3: bus is for the whole bench, and description 1 "
         "gives it already"},
        {"none; base=300",
         "WXTEST_SIM: cannot use \"none\" in description 1: none stands alone: a bench with no adapter has "
         "nothing to set"},
        {"base=300; none",
         "WXTEST_SIM: cannot use \"none\" in description 2: none stands alone: a bench with no "
         "adapter has nothing to set"},
    };
    for (const Case& c : cases) {
        BenchConfig config;
        config.cards[0].irq = 9;
        std::string error;
        EXPECT_FALSE(parse_bench_config(c.text, config, error)) << c.text;
        // The whole message is compared, since both description numbers in it matter.
        EXPECT_EQ(error, c.message) << c.text;
        EXPECT_EQ(first(config).irq, 9) << c.text << ": a failed parse leaves the config alone";
    }
}

}   // namespace

// A word with control bytes in it is echoed with them escaped: the message goes to the
// user's terminal, where an escape sequence would act instead of being read.
TEST(BenchConfigParse, EchoedControlBytesAreEscaped) {
    struct Case {
        std::string text;
        std::string says;
    };
    // The second row has the bytes in the key, which the message shows twice, in the quoted word
    // and in the reason; both must be escaped. In the last row C3 and A9 are escaped one by one,
    // as bytes and not as one character.
    const Case cases[] = {
        {"irq=\x1b[2J", "WXTEST_SIM: cannot use \"irq=\\x1B[2J\": "},
        {"\x1b[31mred\x07=1",
         "WXTEST_SIM: cannot use \"\\x1B[31mred\\x07=1\": unknown key \"\\x1B[31mred\\x07\""},
        {"base=3\x7f\xc3\xa9", "WXTEST_SIM: cannot use \"base=3\\x7F\\xC3\\xA9\": "},
    };
    for (const Case& c : cases) {
        // The trace shows the escaped form, so a failure report does not send the raw bytes of the
        // text to the terminal.
        SCOPED_TRACE(c.says);
        BenchConfig config;
        std::string error;
        EXPECT_FALSE(parse_bench_config(c.text, config, error));
        // If the message is shorter than the expected beginning, substr gives what there is and
        // the comparison fails as it should.
        EXPECT_EQ(error.substr(0, c.says.size()), c.says);
        // Covers the rest of the message, beyond the beginning compared above. The test holds for
        // either kind of char: a byte from 0x80 up is negative and below 0x20 where char is
        // signed, and above 0x7F where it is not.
        for (const char ch : error)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << int(static_cast<unsigned char>(ch));
    }
}

TEST(BenchConfigParse, PrintableLeavesPlainTextAlone) {
    EXPECT_EQ(printable("pcap=/tmp/a b.pcap"), "pcap=/tmp/a b.pcap");
    // The length 6 is needed, because without it the string would end at the zero byte and hold
    // just "a". The space in the line above stays, while tab and newline are escaped like other
    // control bytes.
    EXPECT_EQ(printable(std::string("a\0b\tc\n", 6)), "a\\x00b\\x09c\\x0A");
}
