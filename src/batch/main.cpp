#include <clocale>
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
    std::vector<std::string> arguments(argv, argv + argc);
    // The run reads its own copy; the process list shows no password.
    report::hide_db_passwords(argc, argv);
    std::vector<const char*> copies;
    for (const std::string& a : arguments) copies.push_back(a.c_str());
    return batch::batch_main(argc, copies.data());
}
