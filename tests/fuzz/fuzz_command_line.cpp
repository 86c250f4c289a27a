// The command line: arbitrary arguments (the input split at NUL bytes) given to
// parse_command_line. Nothing may crash, and the result must follow from the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"

namespace {

// Turns the fuzzer's bytes into an argv and parses it twice, with a fixed, different command line
// parsed in between. The parser leaves its result in the shared test_settings, so the first result
// is copied before the later parses overwrite it. A small scan of option letters then predicts
// what that copy must hold, and a mismatch aborts so that the fuzzer keeps the input.
constexpr size_t kMaxArgs = 24;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "command line: %s\n", what);
        abort();
    }
}

// Compares field by field, so a field added to TestSettings goes unchecked until it is listed here
// too.
bool same(const TestSettings& a, const TestSettings& b) {
    return a.start_length == b.start_length && a.end_length == b.end_length &&
           a.repeat_count == b.repeat_count && a.length_step == b.length_step &&
           a.tx_delay_count == b.tx_delay_count && a.random_length == b.random_length &&
           a.packets_per_transmit == b.packets_per_transmit && a.stats_interval == b.stats_interval &&
           a.stats_enable == b.stats_enable && a.rx_check_mode == b.rx_check_mode &&
           a.transmit_enable == b.transmit_enable && a.operation_mode == b.operation_mode &&
           a.reg00_image == b.reg00_image && a.reg02_image == b.reg02_image &&
           a.reg05_image == b.reg05_image && a.reg08_image == b.reg08_image &&
           a.reg09_image == b.reg09_image && a.reg0a_image == b.reg0a_image &&
           a.reg0f_image == b.reg0f_image && a.direct_test == b.direct_test &&
           a.exit_request == b.exit_request;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"wxtest"};
    std::string current;
    // The program name counts towards the limit, leaving at most 23 arguments; later bytes are
    // ignored. Two NULs in a row give an empty argument.
    for (size_t i = 0; i < size && args.size() < kMaxArgs; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && args.size() < kMaxArgs) args.push_back(current);
    // These pointers borrow from the strings in args, which must not change from here on.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    parse_command_line(argc, argv.data());
    const TestSettings first = test_settings;

    // Every field is reset before the options apply: a second parse after a different
    // command line gives the same record.
    const char* other[] = {"wxtest", "-T", "-S", "-M1", "-L10", "-E20", "-C7", "-X9", nullptr};
    parse_command_line(8, other);
    parse_command_line(argc, argv.data());
    check(same(first, test_settings), "the result depends on an earlier command line");

    check(first.operation_mode <= 6, "operation_mode above 6");
    check(first.exit_request == 0 || first.exit_request == 1, "exit_request is neither 0 nor 1");

    // The scan looks only at the first two characters and stops at the first bad argument: "-T",
    // "foo", "-S" sets saw_t and error but not saw_s. No argument contains a NUL, so strchr cannot
    // match its own terminator.
    bool error = false;
    bool saw_t = false, saw_s = false;
    for (size_t i = 1; i < args.size() && !error; ++i) {
        const std::string& a = args[i];
        if (a.empty() || a[0] != '-' || a.size() < 2 || !strchr("CELMSTX", a[1])) error = true;
        if (!error && a[1] == 'T') saw_t = true;
        if (!error && a[1] == 'S') saw_s = true;
    }
    // An argument that is not an option is always an error; a bad value may be one too.
    if (error) check(first.exit_request == 1, "a bad argument was accepted");
    // This holds for rejected command lines too, so it searches every argument, even those after a
    // bad one.
    if (first.direct_test) {
        bool any_t = false;
        for (size_t i = 1; i < args.size(); ++i) any_t |= args[i].rfind("-T", 0) == 0;
        check(any_t, "direct_test without -T");
    }
    if (!error && first.exit_request == 0) {
        check(first.direct_test == saw_t, "direct_test does not match -T");
        check((first.rx_check_mode == 1) == saw_s, "rx_check_mode does not match -S");
    }
    return 0;
}
