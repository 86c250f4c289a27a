// What each report option may name, beyond a missing name or a regular file (the rules
// themselves are platform/output_target.h's, shared with the bench's capture).
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "platform/output_target.h"
#include "platform/pipe_writer.h"

namespace report {

// --json: "-", /dev/null, /dev/stdout when it is not a terminal, a named pipe with a reader.
inline constexpr output_target::Accepts json_accepts{.dash_is_stdout = true, .direct = true, .fifo = true};
// --junit and --html: /dev/null and /dev/stdout when it is not a terminal, written directly.
inline constexpr output_target::Accepts page_accepts{.direct = true};
// --db as a SQLite file, and the spool: a missing name or a regular file only, with the
// companions SQLite keeps beside it.
inline constexpr output_target::Accepts database_accepts{.companions = true};

// The target, or one that is not ok and says why, for the sinks made from a bare path.
inline output_target::Target checked_or_refused(const std::string& option, const std::string& path,
                                                const output_target::Accepts& accepts, std::string& error) {
    output_target::Target target;
    std::string why;
    if (!output_target::check(option, path, accepts, target, why))
        error = "cannot write " + path + ": " + why;
    return target;
}

// A report made whole at the end of the run: written aside and renamed over a missing name
// or a regular file, so a reader finds the old file, the new one or none, never half of
// one; written directly to /dev/null or standard output. body writes the document to the
// stream and says whether it could. False and the reason when it could not (nothing is
// left beside the target). A pipe (standard output that is one) is given the document
// made whole in memory, without waiting for its reader longer than pipe_waits say.
bool write_whole(output_target::Target& target, const std::function<bool(std::FILE*)>& body, std::string& why,
                 const output_target::WaitEnds& pipe_waits);

}   // namespace report
