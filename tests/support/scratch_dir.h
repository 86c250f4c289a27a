// A fresh directory under the system's temporary one for a test's files, removed with
// everything in it when the test ends. A directory that cannot be made is an error, never
// a fallback to a shared one. Readable by every user, so that an unprivileged process a
// test starts can be pointed into it.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wxtest-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a directory " + pattern);
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
    // The file's bytes; "" when it is absent.
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
            found.push_back(entry.path().filename().string());
        return found;
    }

private:
    std::string path_;
};

// The programs a test process starts keep their state (the batch's spool with --db) in a
// directory of that process, not in the user's state directory; it goes when the process
// ends. Called once, from a static initialiser of the test support.
inline bool keep_state_in_this_process() {
    static ScratchDir state;
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    return true;
}
