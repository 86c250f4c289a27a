// JSON Lines read back into the records of a run, so that a run whose spool failed (or that
// had none) reaches a results database from what its JSON Lines hold. The records are the
// ones every sink takes; handing them to the database's sink stores them as the forwarder
// would, and a row the database holds already is not written again.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "report/results.h"

namespace report {

// A run as its JSON Lines give it, but for its steps, which are read again as they are
// handed on: a long run's file is never held whole.
struct ImportedRun {
    RunInfo run;
    std::vector<UnitRecord> units;   // in the order the run named them
    std::vector<bool> unit_ended;    // its `unit` line came, with the unit's verdict
    uint64_t steps = 0;
    std::optional<RunEnd> end;   // nullopt: the file stops before the run's end
    long offset = 0;             // where its run-start begins in the file
    uint64_t first_line = 0;     // the run-start's line number, from 1
    uint64_t lines = 0;          // its lines, the run-start's among them
};

class JsonLinesFile {
public:
    JsonLinesFile() = default;
    ~JsonLinesFile();
    JsonLinesFile(const JsonLinesFile&) = delete;
    JsonLinesFile& operator=(const JsonLinesFile&) = delete;

    // Reads the file through, every line checked against the run it belongs to, each run
    // from its run-start to its run-end (a file cut off may end without one). False with
    // "FILE: line N: REASON" when a line does not parse, is not of this format's version, or
    // does not belong to a run; only a regular file is read, never a pipe or a device.
    bool read(const std::string& path, std::string& message);
    const std::vector<ImportedRun>& runs() const { return runs_; }
    // The run's records to a sink in the order the run made them: its start, its units, its
    // steps, the units' ends and its end. False with the message when the file no longer
    // reads as it did; the sink then has what came before.
    bool replay(size_t run, ReportSink& sink, std::string& message);

private:
    std::string shown_;
    std::FILE* file_ = nullptr;
    std::vector<ImportedRun> runs_;
};

}   // namespace report
