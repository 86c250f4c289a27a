#include <clocale>
#include <csignal>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "platform/output_target.h"
#include "report/db_target.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    // Before anything is opened: a closed standard output or error must not become the
    // number of a report file.
    output_target::open_closed_standard_fds();
    // A write that fails returns its error, from the first message on: a refusal whose
    // reader has gone still ends with its own exit code.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    // The run reads its own copy; the process list shows no password.
    report::hide_db_passwords(argc, argv);
    std::vector<const char*> copies;
    for (const std::string& a : arguments) copies.push_back(a.c_str());
    return batch::batch_main(argc, copies.data());
}
