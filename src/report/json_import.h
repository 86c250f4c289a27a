// JSON Lines read back into the records of a run, so that a run whose spool failed (or that
// had none) reaches a results database from what its JSON Lines hold. The records are the
// ones every sink takes; handing them to the database's sink stores them as the forwarder
// would, and a row the database holds already is not written again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/results.h"

namespace report {

struct ImportedRun {
    RunInfo run;
    std::vector<UnitRecord> units;   // in the order the run named them
    std::vector<bool> unit_ended;    // its `unit` line came, with the unit's verdict
    struct Step {
        size_t unit = 0;   // into units
        StepRecord record;
    };
    std::vector<Step> steps;
    std::optional<RunEnd> end;   // nullopt: the file stops before the run's end
};

// The runs a JSON Lines file holds, each from its run-start to its run-end (a file cut off
// may end without one). False with "FILE: line N: REASON" when a line does not parse, is
// not of this format's version, or does not belong to a run.
bool read_json_lines_runs(const std::string& path, std::vector<ImportedRun>& runs, std::string& message);

// The run's records to a sink in the order the run made them: its start, its units, its
// steps, the units' ends and its end.
void replay(const ImportedRun& run, ReportSink& sink);

}   // namespace report
