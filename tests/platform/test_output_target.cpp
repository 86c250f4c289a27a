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
    {"a new file under the old one's inode number, in place of the one looked at", true,
     [](const ScratchDir& dir) {
         replace_with(dir, [](const ScratchDir& d) { std::ofstream(d.file("out")) << "theirs"; });
     }},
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

// A report written aside is renamed over its name only while that name still holds what
// the program looked at: something put there during the run stays, and the report fails.
struct Replaced {
    const char* what;
    bool exists_at_check;                   // a regular file when checked, or missing
    void (*plant)(const ScratchDir& dir);   // what is done at the name while the report is written
    bool renamed;                           // the report takes the name
};

const Replaced replaced_cases[] = {
    {"nothing, where nothing was", false, [](const ScratchDir&) {}, true},
    {"nothing, in place of the one looked at", true, [](const ScratchDir&) {}, true},
    {"the file looked at, written to meanwhile", true,
     [](const ScratchDir& dir) { std::ofstream(dir.file("out"), std::ios::app) << "more"; }, true},
    {"a link, where nothing was", false,
     [](const ScratchDir& dir) { ASSERT_EQ(::symlink("kept", dir.file("out").c_str()), 0); }, false},
    {"a file someone made, where nothing was", false,
     [](const ScratchDir& dir) { std::ofstream(dir.file("out")) << "theirs"; }, false},
    {"a link, in place of the one looked at", true,
     [](const ScratchDir& dir) {
         replace_with(dir,
                      [](const ScratchDir& d) { ASSERT_EQ(::symlink("kept", d.file("out").c_str()), 0); });
     },
     false},
    {"another file, in place of the one looked at", true,
     [](const ScratchDir& dir) {
         replace_with(dir, [](const ScratchDir& d) { std::ofstream(d.file("out")) << "theirs"; });
     },
     false},
    {"a second name given to the one looked at", true,
     [](const ScratchDir& dir) { ASSERT_EQ(::link(dir.file("out").c_str(), dir.file("twin").c_str()), 0); },
     false},
};

TEST(OutputTarget, AReportIsNeverRenamedOverWhatWasPutAtItsNameDuringTheRun) {
    for (const Replaced& c : replaced_cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::ofstream(dir.file("kept")) << "kept";
        if (c.exists_at_check) std::ofstream(dir.file("out")) << "old";
        output_target::Target target;
        std::string message;
        ASSERT_TRUE(output_target::check("--junit", dir.file("out"), {}, target, message)) << message;
        output_target::AsideFile aside;
        std::string why;
        const int fd = aside.create(dir.file("out"), why);
        ASSERT_GE(fd, 0) << why;
        ASSERT_EQ(::write(fd, "report", 6), 6);
        ::close(fd);
        c.plant(dir);
        struct stat before {};
        const bool was_there = ::lstat(dir.file("out").c_str(), &before) == 0;
        const std::string before_out = was_there ? dir.read("out") : "";
        EXPECT_EQ(aside.commit(target, why), c.renamed) << why;
        EXPECT_EQ(dir.read("kept"), "kept");
        if (c.renamed) {
            EXPECT_EQ(dir.read("out"), "report");
            continue;
        }
        EXPECT_EQ(why, "it was replaced by something else since the program started");
        struct stat after {};
        ASSERT_EQ(::lstat(dir.file("out").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(dir.read("out"), before_out);
        EXPECT_EQ(aside.path(), "");   // the report's own file is gone
        for (const std::string& name : dir.names()) EXPECT_FALSE(name.starts_with(".out.")) << name;
    }
}

// A SQLite file's companions are that file: an output naming one, existing or not, by
// any path, is the database's file; names that only look alike are not.
struct Companion {
    const char* other;   // beside "r.sqlite"; "fd:NAME" is a descriptor open on NAME
    bool database_exists;
    const char* suffix;   // the companion it is, or nullptr
};

constexpr Companion companion_cases[] = {
    {"r.sqlite-wal", true, "-wal"},
    {"r.sqlite-shm", false, "-shm"},
    {"./r.sqlite-journal", true, "-journal"},
    {"sub/../r.sqlite-wal", false, "-wal"},
    {"existing.sqlite-wal", true, "-wal"},   // a companion that exists, by its identity
    {"fd:r.sqlite-shm", true, "-shm"},       // standard output redirected to one
    {"fd:other.txt", true, nullptr},
    {"r.sqlite.wal", true, nullptr},
    {"r.sqlite-walx", true, nullptr},
    {"r.sqlite", false, nullptr},   // one file named twice: same_file's case, not a companion
    {"sub/r.sqlite-wal", true, nullptr},
};

TEST(OutputTarget, ASqliteFilesCompanionsAreThatFile) {
    for (const Companion& c : companion_cases) {
        SCOPED_TRACE(c.other);
        ScratchDir dir;
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
        std::string other = c.other;
        const bool existing = other.starts_with("existing");
        const std::string database = existing ? "existing.sqlite" : "r.sqlite";
        if (c.database_exists) std::ofstream(dir.file(database)) << "db";
        if (existing) std::ofstream(dir.file(other)) << "wal";
        output_target::Target db, out;
        std::string message;
        ASSERT_TRUE(output_target::check("--db", dir.file(database), {.companions = true}, db, message))
            << message;
        if (other.starts_with("fd:")) {
            const int fd = ::open(dir.file(other.substr(3)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            out = output_target::stream_target("the table on", "standard output", fd);
            ::close(fd);
        } else {
            ASSERT_TRUE(output_target::check("--json", dir.file(other), {}, out, message)) << message;
        }
        const char* suffix = db.companion_named_by(out);
        EXPECT_STREQ(suffix, c.suffix);
        EXPECT_EQ(out.companion_named_by(db), nullptr);   // a JSON file has no companions
        EXPECT_EQ(output_target::all_distinct({&out, &db}, message),
                  c.suffix == nullptr && !out.same_file(db));
    }
}

}   // namespace
