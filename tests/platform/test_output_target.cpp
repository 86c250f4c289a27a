// An output's file between the check and the open: whatever was put at its name since the
// program looked is refused, never written, so an output never truncates a file the user
// did not name (another name of it planted in a shared folder, a file another program made).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/output_target.h"
#include "support/scratch_dir.h"

namespace {

struct Planted {
    const char* what;
    bool exists_at_check;                   // a regular file when checked, or missing
    void (*plant)(const ScratchDir& dir);   // what is at the name when it is opened
};

void replace_with(const ScratchDir& dir, void (*make)(const ScratchDir&)) {
    ::unlink(dir.file("out").c_str());
    make(dir);
}

const Planted planted_cases[] = {
    {"another name of a file, where nothing was", false,
     [](const ScratchDir& dir) { ASSERT_EQ(::link(dir.file("kept").c_str(), dir.file("out").c_str()), 0); }},
    {"a file someone made, where nothing was", false,
     [](const ScratchDir& dir) { std::ofstream(dir.file("out")) << "theirs"; }},
    {"a link, where nothing was", false,
     [](const ScratchDir& dir) { ASSERT_EQ(::symlink("kept", dir.file("out").c_str()), 0); }},
    {"another name of a file, in place of the one looked at", true,
     [](const ScratchDir& dir) {
         replace_with(dir, [](const ScratchDir& d) {
             ASSERT_EQ(::link(d.file("kept").c_str(), d.file("out").c_str()), 0);
         });
     }},
};

TEST(OutputTarget, WhatWasPutAtTheNameSinceTheCheckIsNeverWritten) {
    for (const Planted& c : planted_cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::ofstream(dir.file("kept")) << "kept";
        if (c.exists_at_check) std::ofstream(dir.file("out")) << "old";
        output_target::Target target;
        std::string message;
        ASSERT_TRUE(output_target::check("--json", dir.file("out"), {}, target, message)) << message;
        c.plant(dir);
        const std::string before_out = dir.read("out");
        std::string why;
        const int fd = target.open_in_place(why);
        if (fd >= 0) ::close(fd);
        EXPECT_LT(fd, 0);
        EXPECT_NE(why, "");
        EXPECT_EQ(dir.read("kept"), "kept");
        EXPECT_EQ(dir.read("out"), before_out);
    }
}

TEST(OutputTarget, TheFileLookedAtOrAMissingNameIsOpenedAndTruncated) {
    ScratchDir dir;
    std::ofstream(dir.file("old")) << "old";
    for (const char* name : {"old", "new"}) {
        SCOPED_TRACE(name);
        output_target::Target target;
        std::string message, why;
        ASSERT_TRUE(output_target::check("--json", dir.file(name), {}, target, message)) << message;
        const int fd = target.open_in_place(why);
        ASSERT_GE(fd, 0) << why;
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        EXPECT_EQ(dir.read(name), "x");
    }
}

}   // namespace
