// Routing of socket events to the objects that own their sockets.
#pragma once

namespace nbx::net {

// Dispatcher thread, under the main lock.
void os_route_socket_event(int fd, unsigned event, unsigned error);

}  // namespace nbx::net
