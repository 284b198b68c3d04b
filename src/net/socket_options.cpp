#include <sys/ioctl.h>

#include <cerrno>

#include "base/report.h"
#include "net/runtime.h"

namespace {

int set_fionbio(int fd) {
    int on = 1;
    return ::ioctl(fd, FIONBIO, &on);
}

}  // namespace

int net_set_nonblocking(int fd) {
    if (set_fionbio(fd) != 0) {
        NBX_REPORT("");
        return 0;
    }
    return 1;
}

int setnonblocking(int fd) {
    if (set_fionbio(fd) != 0) {
        NBX_REPORT("exit, Inner_Connect set unblocking socket failed=%d", errno);
        return 0;
    }
    return 1;
}
