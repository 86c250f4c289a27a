// The millisecond and microsecond clocks and the data-file service of the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/host.h"
#include "platform/machine.h"
#include "platform/machine_sim.h"
#include "support/sim_bench.h"

namespace {

TEST(MachineClock, MillisecondsOfThePcsClock) {
    // This must come before the bench is created, since the bench attaches a PC for the rest of
    // the test.
    EXPECT_EQ(clock_ms(), 0u) << "no PC attached: a clock that stands still";
    SimBench bench("none");
    const uint32_t t0 = clock_ms();
    delay_ms(1500);
    EXPECT_EQ(clock_ms() - t0, 1500u);
    delay_ms(1);
    EXPECT_EQ(clock_ms() - t0, 1501u);
    // Part milliseconds are cut off, not rounded.
    EXPECT_EQ(clock_ms(), uint32_t(machine_now_ns() / 1'000'000));
}

TEST(MachineClock, MicrosecondsOfThePcsClock) {
    EXPECT_EQ(clock_us(), 0u) << "no PC attached: a clock that stands still";
    SimBench bench("none");
    const uint64_t t0 = clock_us();
    delay_ms(1500);
    EXPECT_EQ(clock_us() - t0, 1'500'000u);
    // Below a millisecond: whole microseconds of the PC's nanoseconds.
    machine_wait_ns(2'500);
    EXPECT_EQ(clock_us(), machine_now_ns() / 1'000);
    EXPECT_GE(clock_us() - t0, 1'500'002u);
    EXPECT_LT(clock_us() - t0, 1'501'000u);
}

TEST(DataFile, OnlyARegularFileOpens) {
    // The process id keeps test runs going on at the same time out of each other's folders.
    const auto dir = std::filesystem::temp_directory_path() / ("wx_data_file_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "file") << "text\n";
    std::filesystem::create_directory(dir / "folder");
    // Opening a pipe for reading normally blocks until a writer comes, so a plain open would hang
    // here instead of returning null.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "file", dir / "link");

    // A symbolic link counts as the file it leads to. The caller owns the returned stream and
    // closes it.
    for (const char* name : {"file", "link"}) {
        std::FILE* f = open_data_file((dir / name).c_str());
        ASSERT_NE(f, nullptr) << name;
        char line[16] = {};
        EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
        EXPECT_STREQ(line, "text\n");
        std::fclose(f);
    }
    for (const char* name : {"missing", "folder", "pipe"})
        EXPECT_EQ(open_data_file((dir / name).c_str()), nullptr) << name;
    // A character device is refused too, although it could be opened and read.
    EXPECT_EQ(open_data_file("/dev/null"), nullptr);
    std::filesystem::remove_all(dir);
}

}   // namespace
