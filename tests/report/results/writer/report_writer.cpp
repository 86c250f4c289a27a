// A station's writer for the tests: writes one made-up run into a results database, as
// wxtest-batch does, so that several can be started at once, killed, or refused.
//   report_writer TARGET STATION STEPS [--wait-stdin] [--hang-after N] [--fail-every N]
//                 [--message-bytes N] [--serial SN]
// Exit 0: every event stored; 3: the database refused (its message on standard error);
// 2: bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/results/samples.h"
#include "report/results_db.h"

namespace {

bool number_argument(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return *text && *end == '\0';
}

}   // namespace

int main(int argc, char** argv) {
    unsigned long steps = 0, hang_after = 0, fail_every = 0, message_bytes = 0;
    bool wait_stdin = false, hang = false;
    std::string serial = "SN-0001";
    if (argc < 4 || !number_argument(argv[3], steps)) {
        std::fprintf(stderr, "usage: report_writer TARGET STATION STEPS [options]\n");
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        bool has_value = i + 1 < argc;
        if (option == "--wait-stdin") wait_stdin = true;
        else if (option == "--hang-after" && has_value && number_argument(argv[++i], hang_after)) hang = true;
        else if (option == "--fail-every" && has_value && number_argument(argv[++i], fail_every)) continue;
        else if (option == "--message-bytes" && has_value && number_argument(argv[++i], message_bytes))
            continue;
        else if (option == "--serial" && has_value) serial = argv[++i];
        else {
            std::fprintf(stderr, "report_writer: bad option %s\n", option.c_str());
            return 2;
        }
    }
    // The test holds every writer here until all of them are started, then closes the pipe.
    if (wait_stdin) {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {}
    }
    auto sink = report::open_results_db(argv[1]);
    sink->run_start(report_test::sample_run(argv[2], argv[1]));
    report::AdapterRecord adapter = report_test::sample_adapter(serial);
    sink->adapter(adapter);
    for (unsigned long i = 1; i <= steps && sink->ok(); ++i) {
        sink->step(adapter, report_test::sample_step(static_cast<uint32_t>(i),
                                                     static_cast<uint32_t>(fail_every), message_bytes));
        if (hang && i == hang_after) {
            std::printf("hanging after %lu steps\n", i);
            std::fflush(stdout);
            for (;;) pause();
        }
    }
    sink->run_end(report_test::sample_end());
    if (!sink->ok()) {
        std::fprintf(stderr, "%s\n", sink->error().c_str());
        return 3;
    }
    return 0;
}
