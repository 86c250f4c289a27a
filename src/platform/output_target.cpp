#include "platform/output_target.h"
#include "platform/pipe_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace output_target {

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Terminals by their device numbers, so that telling one from another device opens
// neither (opening a device can do something, a tape's rewinds).
bool is_terminal_device(dev_t device) {
    // Only chooses the wording of a refusal: check() turns the device away whichever answer this
    // gives.
    const unsigned m = major(device);
    return m == 4 || m == 5 || (m >= 136 && m <= 143);
}

bool is_dev_null(const struct stat& st) {
    // Compares the device number, not the inode, so another node for the same device counts as
    // /dev/null too.
    struct stat null {};
    return ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

void split_path(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    // "a.txt" gives "." and "a.txt", "/a.txt" gives "/" and "a.txt", "out/x/a.txt" gives "out/x"
    // and "a.txt".
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real_folder(const std::string& folder) {
    // Resolving links and dots lets two spellings of one folder compare equal as text in
    // same_file(). If it cannot be resolved, the spelling given is kept.
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
}

// The text file the program reads at start-up, in the directory it starts in: by its
// name there (whether or not it exists yet), or as another name of the same file.
bool is_customer_file(const std::string& path, const struct stat* target) {
    struct stat customer {};
    // Catches a hard link to the file under some other name, which the name test below would let
    // through.
    if (target != nullptr && ::stat("customer.dat", &customer) == 0 && same_inode(customer, *target))
        return true;
    std::string folder, name;
    split_path(path, folder, name);
    if (name != "customer.dat") return false;
    struct stat here {
    }, there{};
    // The folders are compared by inode, so "./customer.dat" or a roundabout path back to the
    // starting directory is recognised as well.
    return ::stat(".", &here) == 0 && ::stat(folder.c_str(), &there) == 0 && same_inode(here, there);
}

// When the file at path (not through a link) was made, in nanoseconds; 0 where the file
// system does not say. With the inode it tells a file from one made later under the same
// number after the first was removed.
uint64_t birth_time(int fd, const std::string& path) {
    struct statx st {};
    const int flags = path.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (::statx(fd, path.c_str(), flags, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) return 0;
    return uint64_t(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
}

uint64_t birth_time(const std::string& path) { return birth_time(AT_FDCWD, path); }

bool refuse(std::string& message, const std::string& why) {
    message = why;
    return false;
}

constexpr const char* link_reason = "it is a symbolic link; name the file itself";
constexpr const char* replaced_reason = "it was replaced by something else since the program started";
constexpr const char* customer_reason = "that is customer.dat, which the program reads at start-up";
constexpr const char* hard_link_reason = "it has more than one name (a hard link); name a file of its own";

}   // namespace

// The member initialisers run first, so the assignment finds fifo_fd_ at -1 and closes nothing.
Target::Target(Target&& other) noexcept { *this = std::move(other); }

Target& Target::operator=(Target&& other) noexcept {
    if (this == &other) return *this;
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
    option_ = std::move(other.option_);
    path_ = std::move(other.path_);
    kind_ = other.kind_;
    has_identity_ = other.has_identity_;
    device_ = other.device_;
    inode_ = other.inode_;
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    fifo_fd_ = other.fifo_fd_;
    created_ = other.created_;
    companions_ = other.companions_;
    birth_ = other.birth_;
    other.fifo_fd_ = -1;
    other.created_ = false;
    return *this;
}

Target::~Target() {
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
}

bool Target::same_file(const Target& other) const {
    // /dev/null takes any number of outputs.
    if (kind_ == Kind::Direct || other.kind_ == Kind::Direct) return false;
    // Two hard links to one file share device and inode, so they count as the same although their
    // paths differ.
    if (has_identity_ && other.has_identity_) return device_ == other.device_ && inode_ == other.inode_;
    // One existed when checked and the other did not, so they cannot be one file.
    if (has_identity_ || other.has_identity_) return false;
    return folder_ == other.folder_ && name_ == other.name_;
}

bool Target::is_input(const std::string& input_path) const {
    struct stat st {};
    if (kind_ == Kind::Direct || ::stat(input_path.c_str(), &st) != 0) return false;
    if (has_identity_ && st.st_dev == device_ && st.st_ino == inode_) return true;
    if (companions_)
        for (const char* suffix : sqlite_companions) {
            struct stat companion {};
            if (::stat((path_ + suffix).c_str(), &companion) == 0 && same_inode(st, companion)) return true;
        }
    return false;
}

const char* Target::companion_named_by(const Target& other) const {
    if (!companions_ || kind_ == Kind::Direct || other.kind_ == Kind::Direct) return nullptr;
    for (const char* suffix : sqlite_companions) {
        // As SQLite opens it: through a link.
        const std::string path = path_ + suffix;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (other.has_identity_ && st.st_dev == other.device_ && st.st_ino == other.inode_) return suffix;
            continue;
        }
        if (errno != ENOENT || other.has_identity_) continue;
        std::string folder, name;
        split_path(path, folder, name);
        if (name == other.name_ && real_folder(folder) == other.folder_) return suffix;
    }
    return nullptr;
}

bool Target::unchanged(std::string& why) const {
    struct stat st {};
    const bool present = ::lstat(path_.c_str(), &st) == 0;
    const int error = present ? 0 : errno;
    bool same = true;
    if (kind_ == Kind::Missing) same = !present && error == ENOENT;
    if (kind_ == Kind::Regular)
        same = present && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_dev == device_ &&
               st.st_ino == inode_ && (birth_ == 0 || birth_time(path_) == birth_);
    if (!same) why = replaced_reason;
    return same;
}

bool check(const std::string& option, const std::string& path, const Accepts& accepts, Target& target,
           std::string& message) {
    target = Target{};
    target.option_ = option;
    target.path_ = path;
    target.companions_ = accepts.companions;
    auto identity = [&](const struct stat& st) {
        target.has_identity_ = true;
        target.device_ = st.st_dev;
        target.inode_ = st.st_ino;
    };
    if (path.empty()) return refuse(message, "no file name");
    struct stat st {};
    if ((accepts.dash_is_stdout && path == "-") || (accepts.direct && path == "/dev/stdout")) {
        if (path != "-" && ::isatty(STDOUT_FILENO)) return refuse(message, "standard output is a terminal");
        if (::fstat(STDOUT_FILENO, &st) != 0) return refuse(message, std::strerror(errno));
        target.kind_ = Kind::StandardOutput;
        identity(st);
        return true;
    }
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return refuse(message, std::strerror(errno));
        if (is_customer_file(path, nullptr)) return refuse(message, customer_reason);
        std::string folder;
        split_path(path, folder, target.name_);
        struct stat there {};
        if (::stat(folder.c_str(), &there) != 0) return refuse(message, std::strerror(errno));
        if (!S_ISDIR(there.st_mode)) return refuse(message, std::strerror(ENOTDIR));
        target.folder_ = real_folder(folder);
        target.kind_ = Kind::Missing;
        return true;
    }
    if (S_ISLNK(st.st_mode)) return refuse(message, link_reason);
    if (S_ISDIR(st.st_mode)) return refuse(message, std::strerror(EISDIR));
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (accepts.direct && is_dev_null(st)) {
            target.kind_ = Kind::Direct;
            identity(st);
            return true;
        }
        return refuse(message,
                      is_terminal_device(st.st_rdev) ? "it is a terminal" : "it is a device, not a file");
    }
    if (S_ISSOCK(st.st_mode)) return refuse(message, "it is a socket, not a file");
    if (S_ISFIFO(st.st_mode)) {
        if (!accepts.fifo) return refuse(message, "it is a named pipe, which this output cannot be");
        // Without waiting: a pipe nothing reads is a refusal, not a hang. The descriptor is
        // kept, so the reader does not see the end of its input before the run.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return refuse(message, errno == ENXIO   ? "it is a named pipe that nothing reads"
                                   : errno == ELOOP ? link_reason
                                                    : std::strerror(errno));
        target.fifo_fd_ = fd;
        target.kind_ = Kind::Fifo;
        identity(st);
        return true;
    }
    if (!S_ISREG(st.st_mode)) return refuse(message, "it is not a regular file");
    if (is_customer_file(path, &st)) return refuse(message, customer_reason);
    // Written in place, a file with another name changes under that name too.
    if (st.st_nlink > 1) return refuse(message, hard_link_reason);
    target.kind_ = Kind::Regular;
    target.birth_ = birth_time(path);
    identity(st);
    return true;
}

Target stream_target(const std::string& option, const std::string& name, int fd) {
    Target target;
    target.option_ = option;
    target.path_ = name;
    target.kind_ = Kind::StandardOutput;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !is_dev_null(st)) {
        target.has_identity_ = true;
        target.device_ = st.st_dev;
        target.inode_ = st.st_ino;
    } else {
        target.kind_ = Kind::Direct;   // the same as nothing
    }
    return target;
}

bool all_distinct(const std::vector<const Target*>& targets, std::string& message) {
    const auto named = [](const Target& t) {
        return t.option() + (t.option().ends_with('=') ? "" : " ") + t.path();
    };
    for (size_t i = 0; i < targets.size(); ++i)
        for (size_t j = i + 1; j < targets.size(); ++j) {
            const Target& a = *targets[i];
            const Target& b = *targets[j];
            if (a.same_file(b)) {
                message = named(a) + " and " + named(b) + " name one file; each output needs its own";
                return false;
            }
            const char* suffix = a.companion_named_by(b);
            const Target* database = &a;
            if (suffix == nullptr) {
                suffix = b.companion_named_by(a);
                database = &b;
            }
            if (suffix != nullptr) {
                message = named(a) + " and " + named(b) + " name one file (SQLite keeps the " + suffix +
                          " file beside " + database->path() + " as part of that database); each output " +
                          "needs its own";
                return false;
            }
        }
    return true;
}

int Target::open_in_place(std::string& error) {
    auto fail = [&](const std::string& why) {
        error = why;
        return -1;
    };
    switch (kind_) {
    case Kind::StandardOutput: {
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        return fd >= 0 ? fd : fail(std::strerror(errno));
    }
    case Kind::Direct: {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return fd >= 0 ? fd : fail(std::strerror(errno));
    }
    case Kind::Fifo: {
        const int fd = fifo_fd_;
        fifo_fd_ = -1;
        if (fd < 0) return fail("the named pipe was opened already");
        // Writes wait for a slow reader, as they would for a slow disk.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int e = errno;
            ::close(fd);
            return fail(std::strerror(e));
        }
        return fd;
    }
    case Kind::Missing:
    case Kind::Regular: break;
    }
    // Not truncated before it is known to be the file that was looked at: a link or a
    // device put there since is not followed or written, and a name that was missing is
    // created now or not at all (another name of some file planted there is not truncated).
    const int exclusive = kind_ == Kind::Missing ? O_EXCL : 0;
    const int fd = ::open(
        path_.c_str(), O_WRONLY | O_CREAT | exclusive | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return fail(replaced_reason);
    if (fd < 0) return fail(errno == ELOOP ? link_reason : std::strerror(errno));
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (kind_ == Kind::Missing || (st.st_dev == device_ && st.st_ino == inode_ &&
                                                  (birth_ == 0 || birth_time(fd, "") == birth_)));
    if (!same || st.st_nlink > 1) {
        ::close(fd);
        return fail(same ? hard_link_reason : replaced_reason);
    }
    created_ = kind_ == Kind::Missing;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        forget_created();
        return fail(std::strerror(e));
    }
    return fd;
}

int Target::open_without_waiting(std::string& error, bool& is_pipe) {
    is_pipe = false;
    if (kind_ == Kind::Fifo) {
        // The check opened it without waiting, and it stays so.
        const int fd = fifo_fd_;
        fifo_fd_ = -1;
        if (fd < 0) error = "the named pipe was opened already";
        is_pipe = fd >= 0;
        return fd;
    }
    const int fd = open_in_place(error);
    if (kind_ != Kind::StandardOutput || fd < 0) return fd;
    // Where that fails the shared description is kept as it is: without a reader (ENXIO) a
    // write fails at once; without /proc it waits.
    const int own = own_pipe_without_waiting(fd);
    if (own < 0) return fd;
    ::close(fd);
    is_pipe = true;
    return own;
}

void Target::forget_created() {
    if (created_) ::unlink(path_.c_str());
    created_ = false;
}

namespace {

// The aside files not yet renamed, for a way out that cannot run destructors.
constexpr int aside_slots = 8;
// Fixed storage, because a signal handler can neither allocate nor rely on a std::string being
// whole.
char aside_paths[aside_slots][PATH_MAX];
volatile std::sig_atomic_t aside_used[aside_slots];

mode_t creation_mode() {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0666
    // & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}   // namespace

AsideFile::~AsideFile() { discard(); }

int AsideFile::create(const std::string& target_path, std::string& error) {
    // One object holds one file at a time; an earlier uncommitted one is removed.
    discard();
    std::string folder, name;
    split_path(target_path, folder, name);
    // The same folder means the same file system, which rename() needs. "out/r.html" gives
    // "out/.r.html.XXXXXX".
    std::string pattern = folder + "/." + name + ".XXXXXX";
    // An equal length is refused too, since the slot of PATH_MAX bytes must also hold the
    // terminating NUL.
    if (pattern.size() >= PATH_MAX) {
        error = std::strerror(ENAMETOOLONG);
        return -1;
    }
    // mkostemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    const int fd = ::mkostemp(text.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    target_ = target_path;
    path_ = text.data();
    // The finished file has the permissions a newly created one would, or those of the
    // file it replaces.
    struct stat st {};
    // mkostemp() creates the file with mode 0600, which would otherwise stay with it after the
    // rename.
    const mode_t mode =
        ::stat(target_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : creation_mode();
    (void)::fchmod(fd, mode);
    for (int i = 0; i < aside_slots; ++i)
        if (aside_used[i] == 0) {
            // The path is copied before the flag goes up, because remove_all_now() unlinks
            // whatever path a raised flag stands for. With no free slot, slot_ stays -1, which
            // commit() and discard() allow for.
            std::memcpy(aside_paths[i], path_.c_str(), path_.size() + 1);
            aside_used[i] = 1;
            slot_ = i;
            break;
        }
    return fd;
}

bool AsideFile::commit(const Target& target, std::string& error) {
    if (path_.empty()) {
        error = "nothing was written";
        return false;
    }
    if (!target.unchanged(error)) {
        discard();
        return false;
    }
    // A name that was missing is taken only while it still is; where the file system cannot
    // say so in the rename itself, the look just made has to do.
    int renamed = -1;
    if (target.kind() == Kind::Missing) {
        renamed = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EEXIST) {
            error = replaced_reason;
            discard();
            return false;
        }
    }
    if (renamed != 0 && std::rename(path_.c_str(), target_.c_str()) != 0) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    if (slot_ >= 0) aside_used[slot_] = 0;
    slot_ = -1;
    path_.clear();
    return true;
}

// May be called repeatedly or with nothing created: the cleared slot and path make it do nothing.
void AsideFile::discard() {
    if (slot_ >= 0) aside_used[slot_] = 0;
    slot_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void AsideFile::remove_all_now() {
    for (int i = 0; i < aside_slots; ++i)
        if (aside_used[i] != 0) {
            ::unlink(aside_paths[i]);
            // Only the slots are cleared; the objects keep their paths, which suits a process
            // about to end.
            aside_used[i] = 0;
        }
}

void open_closed_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF is the sign of a closed descriptor; an open one is left as it is.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open() takes the lowest free number, which going upwards from 0 is normally fd itself;
        // otherwise it is moved there and the spare closed.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}   // namespace output_target
