/*
 * Writes a report to its target in one of three ways: to a file set aside and then committed over
 * the target, straight into the opened target, or through memory into a pipe. write_whole picks
 * the way, and the same body callback serves all three.
 */
#include "report/targets.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace report {

namespace {

// A pipe is given the document whole once it is made, without waiting longer than waits say.
bool write_whole_to_pipe(int pipe, const std::function<bool(std::FILE*)>& body,
                         const output_target::WaitEnds& waits, std::string& why) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* memory = ::open_memstream(&text, &size);
    bool made = memory != nullptr && body(memory);
    // fclose stands ahead of `made` so that the stream is closed even when body failed; closing it
    // also settles text and size.
    made = memory != nullptr && std::fclose(memory) == 0 && made;
    const std::string document = made ? std::string(text, size) : std::string();
    std::free(text);
    const bool written = made && output_target::write_whole_to_pipe(pipe, document, waits, why);
    if (!made) why = std::strerror(ENOMEM);
    ::close(pipe);
    return written;
}

}   // namespace

bool write_whole(output_target::Target& target, const std::function<bool(std::FILE*)>& body, std::string& why,
                 const output_target::WaitEnds& pipe_waits) {
    output_target::AsideFile aside;
    const bool replace = target.replaceable();
    const int fd = replace ? aside.create(target.path(), why) : target.open_in_place(why);
    if (fd < 0) return false;
    if (const int pipe = replace ? -1 : output_target::own_pipe_without_waiting(fd); pipe >= 0) {
        ::close(fd);
        return write_whole_to_pipe(pipe, body, pipe_waits, why);
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        why = std::strerror(errno);
        ::close(fd);
        return false;
    }
    errno = 0;
    bool written = body(file) && std::fflush(file) == 0;
    // The contents reach the disk before commit puts the file in place. Direct targets are left
    // out, as fsync fails on a terminal, for one.
    if (written && replace && ::fsync(fd) != 0) written = false;
    // Kept before fclose can change errno; EIO covers a body that failed without setting it.
    const int error = errno != 0 ? errno : EIO;
    if (std::fclose(file) != 0 && written) {
        why = std::strerror(errno);
        return false;
    }
    if (!written) {
        why = std::strerror(error);
        return false;
    }
    return !replace || aside.commit(target, why);
}

}   // namespace report
