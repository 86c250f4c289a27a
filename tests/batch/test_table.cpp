// The table a person reads: 80 columns whatever the message, the adapter above its steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "batch/table.h"

namespace {

// Rewinding flushes what the table wrote and moves the stream from writing to reading, as C
// requires of a stream used for both. The file is then read in 512-byte pieces until fread returns
// 0, so an empty file gives an empty string.
std::string written(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

TEST(BatchTable, LinesFitIn80ColumnsAndEachAdapterHeadsItsSteps) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    batch::TableSink table(file);
    report::RunInfo run;
    run.program_version = "wxtest-batch 1.0";
    run.station = "a-station-with-a-name";
    table.run_start(run);
    const report::AdapterRecord a{0x300, "02:00:57:58:73:00", "word", "SN1"};
    const report::AdapterRecord b{0x340, "02:00:57:58:73:01", "byte", ""};
    report::StepRecord step;
    step.test = "advanced";
    step.mode = 4;
    step.size_start = 60;
    step.size_end = 1514;
    step.size_step = 1;
    step.verdict = report::Verdict::Fail;
    step.message = "lost 14476 frames; HW   CRC 12; Runt Frame 3; ratio 0.500 below 0.950";
    table.step(a, step);
    step.verdict = report::Verdict::Pass;
    step.bytes_per_s = 12'190'000;
    step.ratio = 0.987;
    table.step(b, step);
    // Going back to the first adapter must print its heading again. With two lines from the run's
    // start, three headings, three steps and the closing line, that makes nine.
    table.step(a, step);
    table.run_end(report::RunEnd{report::Verdict::Fail, 16, false, {}, ""});
    const std::string text = written(file);
    std::fclose(file);

    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 9u) << text;
    EXPECT_EQ(lines[2], "adapter 300  MAC 02:00:57:58:73:00  word  serial SN1");
    EXPECT_EQ(lines[3].substr(0, 49), "  1    advanced      4    60-1514/1  FAIL        ");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 3), "...");
    EXPECT_EQ(lines[4], "adapter 340  MAC 02:00:57:58:73:01  byte  serial -");
    // The rate is shown in millions of bytes: 12,190,000 bytes per second reads as 12.19 MB/s.
    EXPECT_EQ(lines[5], "  1    advanced      4    60-1514/1  pass        12.19 MB/s, ratio 0.987");
    EXPECT_EQ(lines[6].rfind("adapter 300", 0), 0u);
    EXPECT_EQ(lines[8], "FAIL: 3 steps, 2 passed, 1 failed, 0 interrupted; exit code 16");
}

}   // namespace
