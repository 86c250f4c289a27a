#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "platform/output_target.h"
#include "report/db_target.h"

namespace {

// A password given in --db's connection string is overwritten in the process's own
// argument list once it has been read, as database clients do, so that the process list
// does not show it while the run lasts. The run reads its own copy.
void hide_passwords(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* value = nullptr;
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) value = argv[i + 1];
        else if (std::strncmp(argv[i], "--db=", 5) == 0) value = argv[i] + 5;
        if (value == nullptr) continue;
        for (const std::string& password : report::target_passwords(value))
            for (char* at = std::strstr(value, password.c_str()); at != nullptr && !password.empty();
                 at = std::strstr(at + password.size(), password.c_str()))
                std::memset(at, 'x', password.size());
    }
}

}   // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    // Before anything is opened: a closed standard output or error must not become the
    // number of a report file.
    output_target::open_closed_standard_fds();
    std::vector<std::string> arguments(argv, argv + argc);
    hide_passwords(argc, argv);
    std::vector<const char*> copies;
    for (const std::string& a : arguments) copies.push_back(a.c_str());
    return batch::batch_main(argc, copies.data());
}
