// What the records say, read by what reads them: JUnit against a schema of the format as
// Jenkins and GitLab read it and by junitparser, JSON Lines' intervals matched to their
// steps, and the recorded command line run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "batch/batch_process.h"

namespace {

using batch_test::BatchResult;
using batch_test::events;
using batch_test::json_lines;
using batch_test::run_batch;
using batch_test::ScratchDir;
using nlohmann::json;

// Checks the report files by handing them to other readers and by comparing records with each
// other. Shell commands run through command_output, which gathers their standard output and, if
// asked, their exit status. The first test interrupts a long run, then has xmllint check the JUnit
// file against the schema below and a Python script print what junitparser sees. The second reads
// the text of a failure. The third matches interval events to step events and runs the recorded
// command line again to get the same steps.
std::string command_output(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        // Adding exactly n bytes keeps zero bytes and a short last block intact; fread returning 0
        // ends the loop at end of file or on an error.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        // pclose waits for the command to end and returns a wait status, which has to be decoded
        // before it can be compared with an exit code.
        const int s = pclose(p);
        // A command ended by a signal has no exit code and is given as -1, so it cannot pass for
        // success.
        if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return out;
}

// JUnit XML as Jenkins' and GitLab's readers take it: counts as whole numbers, times as
// decimals, a timestamp in ISO 8601 without a zone, a testcase with at most one of
// failure, error or skipped.
constexpr const char* junit_schema = R"XSD(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" elementFormDefault="qualified">
  <xs:simpleType name="timestamp">
    <xs:restriction base="xs:dateTime">
      <xs:pattern value="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="properties">
    <xs:sequence>
      <xs:element name="property" minOccurs="0" maxOccurs="unbounded">
        <xs:complexType>
          <xs:attribute name="name" type="xs:string" use="required"/>
          <xs:attribute name="value" type="xs:string" use="required"/>
        </xs:complexType>
      </xs:element>
    </xs:sequence>
  </xs:complexType>
  <xs:complexType name="problem">
    <xs:simpleContent>
      <xs:extension base="xs:string">
        <xs:attribute name="message" type="xs:string"/>
        <xs:attribute name="type" type="xs:string"/>
      </xs:extension>
    </xs:simpleContent>
  </xs:complexType>
  <xs:element name="testsuites">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="testsuite" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="properties" type="properties" minOccurs="0"/>
              <xs:element name="testcase" minOccurs="0" maxOccurs="unbounded">
                <xs:complexType>
                  <xs:sequence>
                    <xs:element name="properties" type="properties" minOccurs="0"/>
                    <xs:choice minOccurs="0">
                      <xs:element name="failure" type="problem"/>
                      <xs:element name="error" type="problem"/>
                      <xs:element name="skipped" type="problem"/>
                    </xs:choice>
                  </xs:sequence>
                  <xs:attribute name="name" type="xs:string" use="required"/>
                  <xs:attribute name="classname" type="xs:string" use="required"/>
                  <xs:attribute name="time" type="xs:decimal" use="required"/>
                </xs:complexType>
              </xs:element>
            </xs:sequence>
            <xs:attribute name="name" type="xs:string" use="required"/>
            <xs:attribute name="tests" type="xs:nonNegativeInteger" use="required"/>
            <xs:attribute name="failures" type="xs:nonNegativeInteger" use="required"/>
            <xs:attribute name="errors" type="xs:nonNegativeInteger" use="required"/>
            <xs:attribute name="skipped" type="xs:nonNegativeInteger"/>
            <xs:attribute name="time" type="xs:decimal" use="required"/>
            <xs:attribute name="timestamp" type="timestamp" use="required"/>
            <xs:attribute name="hostname" type="xs:string" use="required"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
      <xs:attribute name="name" type="xs:string"/>
      <xs:attribute name="tests" type="xs:nonNegativeInteger"/>
      <xs:attribute name="failures" type="xs:nonNegativeInteger"/>
      <xs:attribute name="errors" type="xs:nonNegativeInteger"/>
      <xs:attribute name="skipped" type="xs:nonNegativeInteger"/>
      <xs:attribute name="time" type="xs:decimal"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)XSD";

// What junitparser makes of the file: per suite its name, counts and timestamp; per case
// its classname, its result and the result's message and text.
constexpr const char* junitparser_reader = R"PY(
import sys
from junitparser import JUnitXml, Failure, Error, Skipped
xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    print("suite", suite.name, suite.tests, suite.failures, suite.errors, suite.skipped, suite.timestamp)
    for case in suite:
        kinds = [type(r).__name__ for r in case.result]
        print("case", case.classname, "|".join(kinds), "|".join((r.message or "") + "=" + (r.text or "").replace("\n", "/") for r in case.result))
)PY";

TEST(BatchRecords, JUnitOfAnInterruptedRunReadsAsJenkinsAndGitLabReadIt) {
    ScratchDir dir;
    std::ofstream(dir.file("junit.xsd")) << junit_schema;
    std::ofstream(dir.file("read.py")) << junitparser_reader;
    // On one PC, adapter 300 fails its loopback and is stopped in its first advanced step; its
    // second and all of 340's steps are not reached.
    batch_test::BatchProcess process(dir,
                                     {"--parallel", "1", "--modes", "1,4", "--seconds", "86400", "--station",
                                      "line-3", "--json", "r.jsonl", "--junit", "r.xml"},
                                     std::optional<std::string>("base=300,340 fault=rx-lost"));
    ASSERT_TRUE(batch_test::wait_for_text(dir, "r.jsonl", "\"event\":\"interval\""));
    process.signal(SIGTERM);
    const BatchResult r = process.wait();
    ASSERT_EQ(r.exit_code, 128 + SIGTERM) << r.err;

    int status = -1;
    const std::string lint = command_output(
        "xmllint --noout --schema '" + dir.file("junit.xsd") + "' '" + dir.file("r.xml") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;

    const std::string read = command_output(
        "/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("r.xml") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << read;
    const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
    const std::string first_step = events(lines, "step").at(0).at("start").get<std::string>().substr(0, 19);
    // Five steps a suite (named by socket; the identity first): 300 ran four (one failed, one interrupted)
    // and did not reach one; 340 reached none.
    EXPECT_NE(read.find("suite 300 5 1 1 1 " + first_step), std::string::npos) << read;
    EXPECT_NE(read.find("suite 340 5 0 0 5 "), std::string::npos) << read;
    EXPECT_NE(read.find("case wxtest.line-3 Failure NO PKT=NO PKT/"), std::string::npos) << read;
    EXPECT_NE(read.find("case wxtest.line-3 Skipped not reached: the run was interrupted="),
              std::string::npos)
        << read;
    size_t skipped = 0;
    for (size_t at = read.find(" Skipped "); at != std::string::npos; at = read.find(" Skipped ", at + 1))
        ++skipped;
    EXPECT_EQ(skipped, 6u) << read;
}

TEST(BatchRecords, AFailureSaysItsCountersAndLimitsInItsText) {
    ScratchDir dir;
    // Noise on the wire leads to errors in the advanced step, and exit code 16 alone shows that
    // neither the identity step nor a ratio failed.
    const BatchResult r =
        run_batch(dir, {"--tests", "advanced", "--seconds", "1", "--junit", "r.xml"}, "fault=wire-noise:10");
    ASSERT_EQ(r.exit_code, 16) << r.err;
    // string(//failure) takes the text inside the first failure element, not its message
    // attribute, so the counters and limits must be in the body.
    const std::string text =
        command_output("xmllint --xpath 'string(//failure)' '" + dir.file("r.xml") + "'");
    EXPECT_NE(text.find("\ncounters: HW CRC "), std::string::npos) << text;
    // No limits were given, so these are the defaults: no error allowed, no minimum ratio, one
    // frame in flight and the soft CRC not checked.
    EXPECT_NE(text.find("\nlimits: max_errors 0, min_ratio 0, in_flight 1, soft_crc false"),
              std::string::npos)
        << text;
}

TEST(BatchRecords, EachIntervalNamesItsStepAndTheRecordedCommandLineRunsThePlanAgain) {
    ScratchDir dir;
    const BatchResult r = run_batch(dir, {"--tests", "advanced", "--sizes", "rfc2544", "--seconds", "2",
                                          "--soft-crc", "--json", "a.jsonl"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> lines = json_lines(dir.read("a.jsonl"));
    const std::vector<json> steps = events(lines, "step");
    const std::vector<json> intervals = events(lines, "interval");
    // The identity step first, then the seven sizes, two seconds each.
    ASSERT_EQ(steps.size(), 8u);
    // One interval for each second: 7 sizes times 2 seconds. The identity step has none.
    ASSERT_EQ(intervals.size(), 14u);
    // Places in the plan count from 1, with the identity step as 1 and the sizes as 2 to 8.
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].at("plan_step"), i + 1);
    // Each interval finds its step by its place in the plan, not by the order of the lines.
    for (size_t i = 0; i < intervals.size(); ++i) {
        // Two intervals to a step, starting at step 2: i = 0 and 1 give 2, and i = 13 gives 6 + 2
        // = 8.
        EXPECT_EQ(intervals[i].at("plan_step"), i / 2 + 2);
        // Points into steps, which is not changed while the pointer is in use. It stays null if no
        // step has both the same place and the same iteration; the iteration tells repeats of a
        // plan apart.
        const json* step = nullptr;
        for (const json& s : steps)
            if (s.at("plan_step") == intervals[i].at("plan_step") &&
                s.at("iteration") == intervals[i].at("iteration"))
                step = &s;
        // Must stop the test, as the lines below follow the pointer.
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(intervals[i].at("test"), step->at("test"));
        EXPECT_EQ(intervals[i].at("mode"), step->at("mode"));
        EXPECT_EQ(intervals[i].at("size"), step->at("size"));
    }

    const std::string command = lines[0].at("options").at("command_line");
    EXPECT_NE(command.find("--soft-crc"), std::string::npos) << command;
    // A switch is recorded by its bare name when it is on and left out when off. Writing "false"
    // after it would give the second run an argument it was never meant to have.
    EXPECT_EQ(command.find("false"), std::string::npos) << command;
    std::vector<std::string> args = batch_test::command_arguments(command);
    // The recorded line names no report, so the output is added here, under another name to keep
    // the first run's file.
    args.insert(args.end(), {"--json", "b.jsonl"});
    ASSERT_EQ(run_batch(dir, args).exit_code, 0);
    const std::vector<json> again = events(json_lines(dir.read("b.jsonl")), "step");
    ASSERT_EQ(again.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        // The null default lets steps without the key, such as one that has no size, be compared
        // in the same loop.
        EXPECT_EQ(again[i].value("size", json()), steps[i].value("size", json()));
        EXPECT_EQ(again[i].value("limits", json()), steps[i].value("limits", json()));
        EXPECT_EQ(again[i].value("counters", json()),
                  steps[i].value("counters", json()));   // virtual time: the same run
    }
}

}   // namespace
