// --import: a file that is not a run's JSON Lines is refused with its name and the line,
// before any database is opened, and without waiting on what is not a file.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "batch/batch_process.h"

namespace {

using batch_test::BatchResult;
using batch_test::json_lines;
using batch_test::run_batch;
using batch_test::ScratchDir;
using nlohmann::json;

using Lines = std::vector<json>;

std::string text_of(const Lines& lines) {
    std::string text;
    for (const json& line : lines) text += line.dump() + "\n";
    return text;
}

struct Refusal {
    const char* name;
    std::function<std::string(Lines)> file;   // from a real run's lines
    std::string said;   // after "--import FILE: "; {uuid} is the run's, {last} the line after the last
};

const Refusal refusals[] = {
    {"a line that is not JSON", [](Lines l) { return l[0].dump() + "\n{\"v\":2,\"event\":\n"; },
     "line 2: it is not JSON: "},
    {"a run cut off in a line", [](Lines l) { return text_of(l).substr(0, l[0].dump().size() + 20); },
     "line 2: it is not JSON: "},
    {"no run-start first",
     [](Lines l) {
         l.erase(l.begin());
         return text_of(l);
     },
     "line 1: its step comes before any run-start"},
    {"the first version's lines",
     [](Lines l) {
         l[0]["v"] = 1;
         return text_of(l);
     },
     "line 1: it is not of version 2 of wxtest-batch's JSON Lines"},
    {"a run-start without its plan's text",
     [](Lines l) {
         l[0]["plan"].erase("text");
         return text_of(l);
     },
     "line 1: its plan has no \"text\" (written by an earlier wxtest-batch), which the database keeps"},
    {"a plan's text that is not the one hashed",
     [](Lines l) {
         l[0]["plan"]["text"] = l[0]["plan"]["text"].get<std::string>() + "# changed\n";
         return text_of(l);
     },
     "line 1: the plan's text of run {uuid} does not have the plan's sha256"},
    {"a run's key that is none",
     [](Lines l) {
         l[0]["uuid"] = "run-1";
         return text_of(l);
     },
     "line 1: its \"uuid\" \"run-1\" is not a run's UUID"},
    {"a step twice",
     [](Lines l) {
         l.insert(l.begin() + 2, l[1]);
         return text_of(l);
     },
     "line 3: its step 1 does not follow step 1"},
    {"a step without its number",
     [](Lines l) {
         l[2].erase("seq");
         return text_of(l);
     },
     "line 3: it has no \"seq\""},
    {"a verdict of no run",
     [](Lines l) {
         l[1]["verdict"] = "fine";
         return text_of(l);
     },
     "line 2: its \"verdict\" \"fine\" is none of the words it may be"},
    {"a time in another form",
     [](Lines l) {
         l[1]["start"] = "2026-12-24 07:13:38";
         return text_of(l);
     },
     "line 2: its \"start\" is not a time as 2026-12-24T07:13:38.250Z"},
    {"an event of no run",
     [](Lines l) {
         l[1]["event"] = "adapter";
         return text_of(l);
     },
     "line 2: its event \"adapter\" is none of a run's"},
    {"a line after the run's end",
     [](Lines l) {
         l.push_back(l[1]);
         return text_of(l);
     },
     "line {last}: its step comes after the run's end"},
    {"an empty file", [](Lines) { return std::string(); }, "it holds no run (no run-start)"},
};

TEST(Import, WhatIsNotARunsJsonLinesIsRefusedWithItsLine) {
    ScratchDir dir;
    const BatchResult run = run_batch(dir, {"--tests", "basic", "--json", "run.jsonl"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Lines lines = json_lines(dir.read("run.jsonl"));
    ASSERT_EQ(lines.front().at("event"), "run-start");
    const std::string uuid = lines.front().at("uuid").get<std::string>();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        std::ofstream(dir.file("in.jsonl"), std::ios::trunc) << refusal.file(lines);
        std::string said = refusal.said;
        if (const size_t at = said.find("{uuid}"); at != std::string::npos) said.replace(at, 6, uuid);
        if (const size_t at = said.find("{last}"); at != std::string::npos)
            said.replace(at, 6, std::to_string(lines.size() + 1));
        const BatchResult r = run_batch(dir, {"--db", "results.sqlite", "--import", "in.jsonl"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("wxtest-batch: --import in.jsonl: " + said, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(dir.exists("results.sqlite"));
    }
}

TEST(Import, OnlyAFileIsReadAndTheOptionsSayWhatItNeeds) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        // A pipe nobody writes to would hold the program for ever.
        {{"--db", "results.sqlite", "--import", "pipe"}, "--import pipe: it is not a regular file"},
        {{"--db", "results.sqlite", "--import", "."}, "--import .: it is not a regular file"},
        {{"--db", "results.sqlite", "--import", "none.jsonl"},
         "--import none.jsonl: No such file or directory"},
        {{"--import", "run.jsonl"}, "--import: needs --db"},
        {{"--db", "results.sqlite", "--import", ""}, "--import: needs a file name"},
        {{"--db", "results.sqlite", "--import", "run.jsonl", "--forward"},
         "--import: give it without --forward and --migrate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        const BatchResult r = run_batch(dir, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("wxtest-batch: " + c.said, 0), 0u) << r.err;
        EXPECT_FALSE(dir.exists("results.sqlite"));
    }
}

}   // namespace
