// WXTEST_SIM: descriptions separated by ';', one per card (or one per base of a
// description that gives several), each of blank-separated key=value words, every word
// checked on its own so that the message names the one word that is wrong. Within a
// description a key given twice takes its later value (fault lists included: the later
// list replaces the earlier one). The bench-wide keys (pcap, bus) stand in any one
// description; given in two, they are refused, since which one was meant is a guess.
// A ';' at the very end is ignored; an empty description anywhere else is refused, as
// it most likely lost its words.
#include "sim/bench_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whole text as a number in base (digits only, no sign or prefix), at most max.
std::optional<uint32_t> number(std::string_view text, int base, uint32_t max) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<uint32_t> hex(std::string_view text, uint32_t max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return number(text, 16, max);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// What one description sets: a card, with the bases it stands at, and the bench-wide
// keys it gives. The words that set the bases and the bench-wide keys are kept for the
// messages about clashes between descriptions.
struct Description {
    CardConfig card;
    std::vector<uint16_t> bases;   // empty: no base= (the default base)
    bool mac_given = false;
    std::optional<std::string> pcap;
    std::optional<uint32_t> bus;
    std::string_view base_word, pcap_word, bus_word;
};

// Each parser returns an empty string on success, otherwise the reason.

std::string parse_bases(std::string_view value, Description& d) {
    std::vector<uint16_t> bases;
    for (std::string_view item : split(value, ',')) {
        const auto base = hex(item, 0xFFF0);
        if (!base) return "a base is a hex I/O port 0-FFF0";
        if (*base % 0x10 != 0) return "a base is a multiple of 10 (hex)";
        // The 8259s sit at 20-21 and A0-A1: an adapter window there would hide them.
        if (*base == 0x20 || *base == 0xA0)
            return "a base cannot cover the interrupt controllers at 20 and A0";
        if (std::find(bases.begin(), bases.end(), *base) != bases.end()) return "a base is given twice";
        bases.push_back(uint16_t(*base));
    }
    if (bases.size() > max_cards) return "at most 16 adapters";
    d.bases = std::move(bases);
    return {};
}

std::string parse_io(std::string_view value, Description& d) {
    if (value == "word") d.card.io = IoStrap::Word;
    else if (value == "dword") d.card.io = IoStrap::Dword;
    else if (value == "byte") d.card.io = IoStrap::Byte;
    else return "io is word, dword or byte";
    return {};
}

std::string parse_mac(std::string_view value, Description& d) {
    const auto bytes = split(value, ':');
    std::array<uint8_t, 6> mac{};
    if (bytes.size() != mac.size()) return "a MAC address is six hex bytes xx:xx:xx:xx:xx:xx";
    for (size_t i = 0; i < mac.size(); ++i) {
        const auto byte = bytes[i].size() == 2 ? number(bytes[i], 16, 0xFF) : std::nullopt;
        if (!byte) return "a MAC address is six hex bytes xx:xx:xx:xx:xx:xx";
        mac[i] = uint8_t(*byte);
    }
    d.card.mac = mac;
    d.mac_given = true;
    return {};
}

std::string parse_irq(std::string_view value, Description& d) {
    const auto irq = number(value, 10, 15);
    if (!irq) return "irq is a line 0-15";
    d.card.irq = uint8_t(*irq);
    return {};
}

std::string parse_cable(std::string_view value, Description& d) {
    CardConfig& card = d.card;
    if (value == "plug") {
        card.cable = CableKind::Plug;
        card.tap_name.clear();
    } else if (value == "none") {
        card.cable = CableKind::None;
        card.tap_name.clear();
    } else if (value.starts_with("tap:") && value.size() > 4) {
        card.cable = CableKind::Tap;
        card.tap_name = std::string(value.substr(4));
    } else {
        return "cable is plug, none or tap:NAME";
    }
    return {};
}

std::string parse_pcap(std::string_view value, Description& d) {
    d.pcap = std::string(value);
    return {};
}

std::string parse_bus(std::string_view value, Description& d) {
    const auto ns = number(value, 10, max_bus_ns);
    if (!ns || *ns == 0) return "bus is the cost of one port access in nanoseconds, 1-1000000";
    d.bus = *ns;
    return {};
}

std::string parse_fault(std::string_view item, Fault& fault) {
    std::string quoted = "\"";
    quoted.append(item).push_back('"');
    if (const size_t at = item.find('@'); at != std::string_view::npos) {
        const auto from = number(item.substr(at + 1), 10, UINT32_MAX);
        if (!from) return "in fault " + quoted + ", @N is a frame number";
        fault.from_frame = *from;
        item = item.substr(0, at);
    }
    const size_t colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const std::string_view arg =
        colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    const bool has_arg = colon != std::string_view::npos;

    struct Plain {
        std::string_view name;
        FaultKind kind;
    };
    static constexpr Plain plain[] = {
        {"tx-stuck", FaultKind::TxStuck},       {"rx-lost", FaultKind::RxLost},
        {"rx-nofcs", FaultKind::RxNoFcs},       {"rx-data", FaultKind::RxData},
        {"eeprom-busy", FaultKind::EepromBusy},
    };
    for (const Plain& p : plain) {
        if (name != p.name) continue;
        if (has_arg) return "fault " + quoted + " takes no value";
        fault.kind = p.kind;
        return {};
    }
    if (name == "reset") {
        const size_t eq = arg.find('=');
        const auto reg =
            has_arg && eq != std::string_view::npos ? hex(arg.substr(0, eq), 0xFF) : std::nullopt;
        const auto val = reg ? hex(arg.substr(eq + 1), 0xFF) : std::nullopt;
        if (!val) return "fault " + quoted + " is reset:RR=VV, register and value in hex";
        fault.kind = FaultKind::ResetValue;
        fault.reg = uint8_t(*reg);
        fault.value = uint8_t(*val);
        return {};
    }
    if (name == "rx-status") {
        const auto bits = has_arg ? hex(arg, 0xFF) : std::nullopt;
        if (!bits) return "fault " + quoted + " is rx-status:BB, the status bits in hex";
        fault.kind = FaultKind::RxStatus;
        fault.value = uint8_t(*bits);
        return {};
    }
    if (name == "wire-noise" || name == "sram-corrupt") {
        const auto every = has_arg ? number(arg, 10, UINT32_MAX) : std::nullopt;
        if (!every || *every == 0)
            return "fault " + quoted + " is " + std::string(name) + ":N, every N-th frame, N from 1";
        fault.kind = name == "wire-noise" ? FaultKind::WireNoise : FaultKind::SramCorrupt;
        fault.every = *every;
        return {};
    }
    return "unknown fault " + quoted;
}

std::string parse_faults(std::string_view value, Description& d) {
    std::vector<Fault> faults;
    for (std::string_view item : split(value, ',')) {
        Fault fault{FaultKind::TxStuck};
        if (std::string why = parse_fault(item, fault); !why.empty()) return why;
        faults.push_back(fault);
    }
    d.card.faults = std::move(faults);
    return {};
}

std::string parse_word(std::string_view word, Description& d) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return "not a key=value word";
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    struct Key {
        std::string_view name;
        std::string (*parse)(std::string_view, Description&);
        std::string_view Description::*word;   // where the word is kept, or nullptr
    };
    static constexpr Key keys[] = {
        {"base", parse_bases, &Description::base_word},
        {"io", parse_io, nullptr},
        {"mac", parse_mac, nullptr},
        {"irq", parse_irq, nullptr},
        {"cable", parse_cable, nullptr},
        {"fault", parse_faults, nullptr},
        {"pcap", parse_pcap, &Description::pcap_word},
        {"bus", parse_bus, &Description::bus_word},
    };
    for (const Key& k : keys) {
        if (key != k.name) continue;
        if (value.empty()) return std::string(key) + " needs a value";
        std::string why = k.parse(value, d);
        if (why.empty() && k.word) d.*k.word = word;
        return why;
    }
    return "unknown key \"" + std::string(key) + "\"";
}

}   // namespace

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

namespace {

// Every refusal's message is made here: the word it quotes (none for what concerns a
// whole description) and, on a bench of several descriptions, which one (from 1); the
// bytes of what it echoes escaped.
std::string refusal(std::string_view word, size_t description, size_t descriptions, std::string_view why) {
    std::string text = "WXTEST_SIM: ";
    if (!word.empty()) text += "cannot use \"" + std::string(word) + "\"";
    if (descriptions > 1)
        text += (word.empty() ? "description " : " in description ") + std::to_string(description);
    return printable(text + ": " + std::string(why));
}

std::vector<std::string_view> blank_separated_words(std::string_view text) {
    std::vector<std::string_view> words;
    for (size_t i = 0; i < text.size();) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_blank(text[end])) ++end;
        words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

// The text's descriptions as lists of words; a ';' that ends the text ends the last
// description and starts none.
std::vector<std::vector<std::string_view>> descriptions_of(std::string_view text) {
    std::vector<std::vector<std::string_view>> descriptions;
    for (std::string_view part : split(text, ';')) descriptions.push_back(blank_separated_words(part));
    if (descriptions.size() > 1 && descriptions.back().empty()) descriptions.pop_back();
    return descriptions;
}

// Adds the cards of description number (from 1) to bench; owner[i] is the description
// of bench.cards[i]. Returns the reason when a card clashes with an earlier one.
std::string add_cards(const Description& d, size_t number, size_t descriptions, BenchConfig& bench,
                      std::vector<size_t>& owner) {
    const std::vector<uint16_t> bases = d.bases.empty() ? std::vector<uint16_t>{CardConfig{}.base} : d.bases;
    for (size_t i = 0; i < bases.size(); ++i) {
        const auto clash = std::find_if(bench.cards.begin(), bench.cards.end(),
                                        [&](const CardConfig& c) { return c.base == bases[i]; });
        if (clash != bench.cards.end()) {
            const std::string earlier =
                "description " + std::to_string(owner[size_t(clash - bench.cards.begin())]);
            char base[8];
            std::snprintf(base, sizeof base, "%X", unsigned(bases[i]));
            if (d.bases.empty())
                return refusal(
                    {}, number, descriptions,
                    "no base= given, and " + earlier + " has the default base " + base + " already");
            return refusal(d.base_word, number, descriptions, earlier + " has base " + base + " already");
        }
        if (bench.cards.size() == max_cards)
            return refusal(d.base_word, number, descriptions, "at most 16 adapters in all");
        CardConfig card = d.card;
        card.base = bases[i];
        card.mac = d.mac_given ? mac_plus(d.card.mac, i) : mac_plus(default_mac, bench.cards.size());
        bench.cards.push_back(std::move(card));
        owner.push_back(number);
    }
    return {};
}

// The bench-wide keys of description number, unless an earlier one gave them.
std::string take_bench_keys(const Description& d, size_t number, size_t descriptions, BenchConfig& bench,
                            size_t& pcap_from, size_t& bus_from) {
    const auto given_before = [&](std::string_view word, size_t from) {
        return refusal(word, number, descriptions,
                       std::string(word.substr(0, word.find('='))) +
                           " is for the whole bench, and description " + std::to_string(from) +
                           " gives it already");
    };
    if (d.pcap) {
        if (pcap_from) return given_before(d.pcap_word, pcap_from);
        bench.pcap_path = *d.pcap;
        pcap_from = number;
    }
    if (d.bus) {
        if (bus_from) return given_before(d.bus_word, bus_from);
        bench.bus_ns = *d.bus;
        bus_from = number;
    }
    return {};
}

std::string parse_bench(std::string_view text, BenchConfig& bench) {
    const auto descriptions = descriptions_of(text);
    const size_t n = descriptions.size();
    // Unset, empty or blank: one card with the defaults.
    if (n == 1 && descriptions[0].empty()) return {};

    bench.cards.clear();
    std::vector<size_t> owner;
    size_t pcap_from = 0, bus_from = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& words = descriptions[i];
        if (words.empty())
            return refusal({}, i + 1, n, "empty; each description between two ';' is one card");
        Description d;
        for (std::string_view word : words) {
            std::string why;
            if (word == "none") {
                if (n == 1 && words.size() == 1) return {};   // no card at all
                why = "none stands alone: a bench with no adapter has nothing to set";
            } else {
                why = parse_word(word, d);
            }
            if (!why.empty()) return refusal(word, i + 1, n, why);
        }
        if (std::string why = take_bench_keys(d, i + 1, n, bench, pcap_from, bus_from); !why.empty())
            return why;
        if (std::string why = add_cards(d, i + 1, n, bench, owner); !why.empty()) return why;
    }
    return {};
}

}   // namespace

std::array<uint8_t, 6> mac_plus(const std::array<uint8_t, 6>& mac, size_t index) {
    std::array<uint8_t, 6> result = mac;
    uint32_t serial = (uint32_t(mac[3]) << 16) | (uint32_t(mac[4]) << 8) | mac[5];
    serial = (serial + uint32_t(index)) & 0xFFFFFF;
    result[3] = uint8_t(serial >> 16);
    result[4] = uint8_t(serial >> 8);
    result[5] = uint8_t(serial);
    return result;
}

bool parse_bench_config(std::string_view text, BenchConfig& config, std::string& error) {
    BenchConfig parsed;
    if (std::string why = parse_bench(text, parsed); !why.empty()) {
        error = std::move(why);
        return false;
    }
    config = std::move(parsed);
    error.clear();
    return true;
}
