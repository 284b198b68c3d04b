#include "input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.h"

namespace nebrix_tool {

bool InputFile::open(const std::string& path) {
    close();
    is_stdin_ = path == "-";
    fd_ = is_stdin_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        message(path + ": cannot open: " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        regular_ = true;
        size_ = static_cast<uint64_t>(st.st_size);
    } else if (!is_stdin_ && ::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        message(path + ": cannot read: is a directory");
        close();
        return false;
    }
    return true;
}

void InputFile::close() {
    if (fd_ >= 0 && !is_stdin_) ::close(fd_);
    fd_ = -1;
    regular_ = false;
    size_ = 0;
}

}  // namespace nebrix_tool
