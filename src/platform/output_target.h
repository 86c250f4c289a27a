// Where an output goes. One routine decides for every file the programs write (the batch's
// reports and its SQLite results file, the bench's capture), because the programs often run
// as root and a name given for an output must never replace or truncate something the user
// did not name for writing.
//
//   - a missing name or a regular file is written: aside and renamed (JUnit, HTML) or in
//     place (JSON Lines, SQLite, the capture); nothing is opened for writing until the
//     program knows it will run, so a refusal leaves a regular file as it was;
//   - "-" is standard output where the option takes it;
//   - /dev/null, and /dev/stdout when standard output is not a terminal, are written
//     directly, never replaced, where the option takes them;
//   - a named pipe with a reader, where the option takes it;
//   - anything else is refused with a message naming the option and the file: a symbolic
//     link, a file with more than one name (a hard link), any other device, a named pipe
//     nothing reads, a directory, customer.dat;
//   - a SQLite file's companions (its "-wal", "-shm" and "-journal") are that file too: an
//     output that names one, or a database named as another's companion, is one file named
//     by two outputs.
//
// A small host library of its own (no simulated PC, no formats), so that the simulated
// bench's capture and the batch's reports share it; program code never includes it.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace output_target {

// What an output takes beyond a missing name or a regular file.
struct Accepts {
    bool dash_is_stdout = false;   // "-" is standard output
    bool direct = false;           // /dev/null, /dev/stdout when it is not a terminal
    bool fifo = false;             // a named pipe with a reader
    bool companions = false;       // a SQLite file: its companions below are part of it
};

// The files SQLite keeps beside a database, named by adding these to its name.
inline constexpr const char* sqlite_companions[] = {"-wal", "-shm", "-journal"};

enum class Kind { Missing, Regular, StandardOutput, Direct, Fifo };

class Target {
public:
    Target() = default;
    Target(Target&& other) noexcept;
    Target& operator=(Target&& other) noexcept;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();

    const std::string& option() const { return option_; }
    const std::string& path() const { return path_; }
    Kind kind() const { return kind_; }
    // Written aside and renamed: only a missing name or a regular file is.
    bool replaceable() const { return kind_ == Kind::Missing || kind_ == Kind::Regular; }
    // The same file as another target's: by device and inode where it exists, by folder
    // and name where it does not yet.
    bool same_file(const Target& other) const;
    // The file an input's path reaches (through links, as a reader opens it) is this
    // target's: an output must never write over what the run reads.
    bool is_input(const std::string& input_path) const;
    // The companion of this (SQLite) target that other's file is, or nullptr.
    const char* companion_named_by(const Target& other) const;
    // The path still names what check() found there: the same regular file with one name,
    // or still nothing. False and why when something else has been put there since.
    bool unchanged(std::string& why) const;

    // Opens the target for writing where it is (a regular file truncated now, a missing
    // one created, a named pipe's descriptor kept from the check); the descriptor is the
    // caller's. -1 and a message naming the file. A file created here is removed again by
    // forget_created() if the caller gives up before writing anything.
    int open_in_place(std::string& error);
    // As open_in_place, for a writer that never waits for a pipe's reader: a named pipe's
    // descriptor, and a standard output that is a pipe, do not wait (O_NONBLOCK), and
    // is_pipe says so. Standard output is opened again for that, as a description of its
    // own: the flag on the one it shares would make the other holders' writes fail.
    int open_without_waiting(std::string& error, bool& is_pipe);
    void forget_created();

private:
    friend bool check(const std::string&, const std::string&, const Accepts&, Target&, std::string&);
    friend Target stream_target(const std::string&, const std::string&, int);
    std::string option_, path_;
    Kind kind_ = Kind::Missing;
    bool has_identity_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string folder_, name_;   // a missing name: its folder's real path and its name
    int fifo_fd_ = -1;            // a named pipe: opened without waiting, kept for its reader
    bool created_ = false;
    bool companions_ = false;
    uint64_t birth_ = 0;   // a regular file: when it was made (0: not known)
};

// Decides what path is for the option; false and "OPTION PATH: why" when it is refused.
// Nothing is created or truncated.
bool check(const std::string& option, const std::string& path, const Accepts& accepts, Target& target,
           std::string& message);

// What an open descriptor writes to (the table's standard output), named "OPTION NAME" in
// messages: to be told from a database's files (none where fstat fails).
Target stream_target(const std::string& option, const std::string& name, int fd);

// False and a message naming both options and the file when two targets name one file (a
// SQLite target's companion among them).
bool all_distinct(const std::vector<const Target*>& targets, std::string& message);

// A file written beside its target under an unpredictable name (created with O_EXCL and
// O_NOFOLLOW), renamed over the target when complete; removed on every other way out:
// its destructor, and remove_all_now() from a path that ends the process at once.
class AsideFile {
public:
    AsideFile() = default;
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    // Creates the file beside target_path; -1 and a message when it cannot.
    int create(const std::string& target_path, std::string& error);
    // Renames it over the target when the target's path still names what check() found
    // there (a missing name is never taken by someone else's file in between); false and a
    // message (the file removed, the path left as it is) when it cannot.
    bool commit(const Target& target, std::string& error);
    void discard();
    const std::string& path() const { return path_; }

    // Async-signal-safe: unlinks every aside file not yet renamed.
    static void remove_all_now();

private:
    std::string target_, path_;
    int slot_ = -1;
};

// File descriptors 0-2 that are closed are opened on /dev/null, so that no file opened
// later takes their number and receives what is meant for standard output or error.
void open_closed_standard_fds();

}   // namespace output_target
