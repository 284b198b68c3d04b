#include "net/routing.h"

#include "base/report.h"
#include "nebrix/log.h"

namespace nbx::net {

// Events of sockets that no server or client owns (UDP sockets, sockets closed a moment
// ago whose events were still queued) end here with a report.
void os_route_socket_event(int, unsigned, unsigned error) {
    if (error != 0) {
        NBX_REPORT("do not happen");
        return;
    }
    NBX_REPORT("");
}

}  // namespace nbx::net
