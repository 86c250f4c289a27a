// WXTEST_SIM: blank-separated key=value words, each checked on its own so that the
// message names the one word that is wrong. A key given twice takes its later value
// (fault lists included: the later list replaces the earlier one).
#include "sim/bench_config.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

constexpr size_t max_adapters = 16;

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

// Each parser returns an empty string on success, otherwise the reason.

std::string parse_bases(std::string_view value, BenchConfig& config) {
    std::vector<uint16_t> bases;
    for (std::string_view item : split(value, ',')) {
        const auto base = hex(item, 0xFFF0);
        if (!base) return "a base is a hex I/O port 0-FFF0";
        if (*base % 0x10 != 0) return "a base is a multiple of 10 (hex)";
        // The 8259s sit at 20-21 and A0-A1: an adapter window there would hide them.
        if (*base == 0x20 || *base == 0xA0) return "a base cannot cover the interrupt controllers at 20 and A0";
        if (std::find(bases.begin(), bases.end(), *base) != bases.end()) return "a base is given twice";
        bases.push_back(uint16_t(*base));
    }
    if (bases.size() > max_adapters) return "at most 16 adapters";
    config.bases = std::move(bases);
    return {};
}

std::string parse_io(std::string_view value, BenchConfig& config) {
    if (value == "word") config.io = IoStrap::Word;
    else if (value == "dword") config.io = IoStrap::Dword;
    else if (value == "byte") config.io = IoStrap::Byte;
    else return "io is word, dword or byte";
    return {};
}

std::string parse_mac(std::string_view value, BenchConfig& config) {
    const auto bytes = split(value, ':');
    std::array<uint8_t, 6> mac{};
    if (bytes.size() != mac.size()) return "a MAC address is six hex bytes xx:xx:xx:xx:xx:xx";
    for (size_t i = 0; i < mac.size(); ++i) {
        const auto byte = bytes[i].size() == 2 ? number(bytes[i], 16, 0xFF) : std::nullopt;
        if (!byte) return "a MAC address is six hex bytes xx:xx:xx:xx:xx:xx";
        mac[i] = uint8_t(*byte);
    }
    config.mac = mac;
    return {};
}

std::string parse_irq(std::string_view value, BenchConfig& config) {
    const auto irq = number(value, 10, 15);
    if (!irq) return "irq is a line 0-15";
    config.irq = uint8_t(*irq);
    return {};
}

std::string parse_cable(std::string_view value, BenchConfig& config) {
    if (value == "plug") {
        config.cable = CableKind::Plug;
        config.tap_name.clear();
    } else if (value == "none") {
        config.cable = CableKind::None;
        config.tap_name.clear();
    } else if (value.starts_with("tap:") && value.size() > 4) {
        config.cable = CableKind::Tap;
        config.tap_name = std::string(value.substr(4));
    } else {
        return "cable is plug, none or tap:NAME";
    }
    return {};
}

std::string parse_fault(std::string_view item, Fault& fault) {
    const std::string quoted = "\"" + std::string(item) + "\"";
    if (const size_t at = item.find('@'); at != std::string_view::npos) {
        const auto from = number(item.substr(at + 1), 10, UINT32_MAX);
        if (!from) return "in fault " + quoted + ", @N is a frame number";
        fault.from_frame = *from;
        item = item.substr(0, at);
    }
    const size_t colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    const bool has_arg = colon != std::string_view::npos;

    struct Plain {
        std::string_view name;
        FaultKind kind;
    };
    static constexpr Plain plain[] = {
        {"tx-stuck", FaultKind::TxStuck}, {"rx-lost", FaultKind::RxLost},
        {"rx-nofcs", FaultKind::RxNoFcs}, {"rx-data", FaultKind::RxData},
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
        const auto reg = has_arg && eq != std::string_view::npos ? hex(arg.substr(0, eq), 0xFF) : std::nullopt;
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
        if (!every || *every == 0) return "fault " + quoted + " is " + std::string(name) + ":N, every N-th frame, N from 1";
        fault.kind = name == "wire-noise" ? FaultKind::WireNoise : FaultKind::SramCorrupt;
        fault.every = *every;
        return {};
    }
    return "unknown fault " + quoted;
}

std::string parse_faults(std::string_view value, BenchConfig& config) {
    std::vector<Fault> faults;
    for (std::string_view item : split(value, ',')) {
        Fault fault{FaultKind::TxStuck};
        if (std::string why = parse_fault(item, fault); !why.empty()) return why;
        faults.push_back(fault);
    }
    config.faults = std::move(faults);
    return {};
}

std::string parse_word(std::string_view word, BenchConfig& config) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return "not a key=value word";
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    struct Key {
        std::string_view name;
        std::string (*parse)(std::string_view, BenchConfig&);
    };
    static constexpr Key keys[] = {
        {"base", parse_bases}, {"io", parse_io}, {"mac", parse_mac}, {"irq", parse_irq},
        {"cable", parse_cable}, {"fault", parse_faults},
        {"pcap", [](std::string_view v, BenchConfig& c) -> std::string {
             c.pcap_path = std::string(v);
             return {};
         }},
    };
    for (const Key& k : keys) {
        if (key != k.name) continue;
        if (value.empty()) return std::string(key) + " needs a value";
        return k.parse(value, config);
    }
    return "unknown key \"" + std::string(key) + "\"";
}

}  // namespace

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

bool parse_bench_config(std::string_view text, BenchConfig& config, std::string& error) {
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

    BenchConfig parsed;
    for (std::string_view word : words) {
        std::string why;
        if (word == "none") {
            if (words.size() == 1) parsed.no_adapter = true;
            else why = "none stands alone: a bench with no adapter has nothing to set";
        } else {
            why = parse_word(word, parsed);
        }
        if (!why.empty()) {
            error = printable("WXTEST_SIM: cannot use \"" + std::string(word) + "\": " + why);
            return false;
        }
    }
    config = std::move(parsed);
    error.clear();
    return true;
}
