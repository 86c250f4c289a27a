// Opening the program's data file: a regular file or nothing, and never a wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"

std::FILE* open_data_file(const char* name) {
    // Not blocking: opening a named pipe for reading would otherwise wait for a writer.
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return file;
}
