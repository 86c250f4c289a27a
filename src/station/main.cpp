#include <string>
#include <vector>

#include "report/db_target.h"
#include "station/station.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    // The station reads its own copy; the process list shows no password of --db.
    report::hide_db_passwords(argc, argv);
    std::vector<const char*> copies;
    for (const std::string& a : arguments) copies.push_back(a.c_str());
    return station::station_main(argc, copies.data());
}
