#include "report/targets.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace report {

bool write_whole(output_target::Target& target, const std::function<bool(std::FILE*)>& body,
                 std::string& why) {
    output_target::AsideFile aside;
    const bool replace = target.replaceable();
    const int fd = replace ? aside.create(target.path(), why) : target.open_in_place(why);
    if (fd < 0) return false;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        why = std::strerror(errno);
        ::close(fd);
        return false;
    }
    errno = 0;
    bool written = body(file) && std::fflush(file) == 0;
    if (written && replace && ::fsync(fd) != 0) written = false;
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
