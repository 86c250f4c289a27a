// The records of a run as JSON, whole and exact (times to the clock's tick, figures to the
// last bit), so that a run kept in the spool is handed to the database later as it was
// handed to the spool.
#pragma once
#include <nlohmann/json.hpp>

#include "report/results.h"

namespace report {

nlohmann::json to_json(const RunInfo& run);
nlohmann::json to_json(const UnitRecord& unit);
nlohmann::json to_json(const StepRecord& step);
nlohmann::json to_json(const RunEnd& end);
nlohmann::json to_json(const IntervalRecord& interval);

// The records back; a text that is not one throws nlohmann::json::exception.
RunInfo run_info_of(const nlohmann::json& j);
UnitRecord unit_of(const nlohmann::json& j);
StepRecord step_of(const nlohmann::json& j);
RunEnd run_end_of(const nlohmann::json& j);
IntervalRecord interval_of(const nlohmann::json& j);

}   // namespace report
