#include "nebrix/udp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/address.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "net/socket_options.h"
#include "net/udp_impl.h"


using namespace nbx::net;

namespace {


// An empty text is the any-address; any other must be a dotted quad.
bool ipv4_address(const char* ip, unsigned short port, bool empty_is_any, sockaddr_in* out) {
    *out = sockaddr_in{};
    // Port and address are both stored in network byte order; the port arrives in host order.
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (empty_is_any && ip && !*ip) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return parse_ipv4(ip, &out->sin_addr);
}

}  // namespace

extern "C" {

// The zeroed record is itself a valid starting state: status 0 means not registered, and an empty
// local_ip with port 0 lets open bind to any address on a port the system picks.
NBX_API net_udp_client* net_udp_client_create(void) {
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0, __func__);
    if (fd < 0) return nullptr;
    auto* client = static_cast<net_udp_client*>(std::calloc(1, sizeof(net_udp_client)));
    if (!client) {
        NBX_REPORT("client == NULL");
        ::close(fd);
        return nullptr;
    }
    client->sockfd = fd;
    return client;
}

NBX_API int net_udp_client_destroy(net_udp_client* client) {
    if (!client) {
        NBX_REPORT("client == NULL");
        return 0;
    }
    // The close call takes this same lock again, so the lock must allow nested locking by one
    // thread. The record is freed only after close has taken it out of the list.
    sdk_main_lock();
    net_udp_client_close(client);
    sdk_main_unlock();
    std::free(client);
    return 1;
}

NBX_API int net_udp_client_set_local(net_udp_client* client, const char* ip, unsigned short port) {
    if (!client || !ip) {
        sdk_log_msg("client is null or ip is null");
        return 0;
    }
    std::size_t len = std::strlen(ip);
    // Equality is refused too, because the copy below writes len + 1 bytes to include the
    // terminator.
    if (len >= sizeof client->local_ip) {
        sdk_log_msg("ip length out");
        return 0;
    }
    sockaddr_in check;
    if (!ipv4_address(ip, port, true, &check)) {
        NBX_REPORT("not an ipv4 address");
        return 0;
    }
    // Only stored here; the address takes effect when open binds the socket.
    std::memcpy(client->local_ip, ip, len + 1);
    client->local_port = port;
    return 1;
}

NBX_API int net_udp_client_open(net_udp_client* client) {
    if (!client) {
        sdk_log_msg("client is null");
        return 0;
    }
    sockaddr_in addr;
    if (!ipv4_address(client->local_ip, client->local_port, true, &addr)) {
        NBX_REPORT("not an ipv4 address");
        return 0;
    }
    if (::bind(client->sockfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        NBX_REPORT("bind fail");
        return 0;
    }
    // Registration comes after a successful bind. If it fails, status stays 0, so close later
    // takes the branch that closes the descriptor directly.
    if (!os_async_select(client->sockfd, kUdpMask)) {
        NBX_REPORT_ERRNO("");
        return 0;
    }
    // The epoch is kept with the node because close must hand both to list_remove.
    client->epoch = s_epoch.load(std::memory_order_acquire);
    client->node = list_insert_front(s_udp_list, client);
    client->status = 1;
    return 1;
}

NBX_API int net_udp_client_close(net_udp_client* client) {
    if (!client) {
        sdk_log_msg("client == NULL");
        return 0;
    }
    sdk_main_lock();
    if (client->status != 0) {
        client->status = 0;
        // Event interest is dropped before the descriptor is given up. The descriptor goes to
        // os_post_close, not straight to ::close, because events for it may already be queued.
        os_async_select(client->sockfd, 0);
        ::shutdown(client->sockfd, SHUT_RDWR);
        list_remove(s_udp_list, client->node, client->epoch);
        os_post_close(client->sockfd);
        client->node = nullptr;
        // Marks the socket as gone, so a second close finds status 0 and no descriptor, does
        // nothing and still returns 1.
        client->sockfd = kInvalidSocket;
    } else if (client->sockfd != kInvalidSocket) {
        // Never opened, so never registered: no event can be queued for the socket.
        ::close(client->sockfd);
        client->sockfd = kInvalidSocket;
    }
    sdk_main_unlock();
    return 1;
}

NBX_API int net_udp_client_send(net_udp_client* client, const void* data, int len, const char* ip,
                                unsigned short port) {
    if (!client) {
        sdk_log_msg("client is null");
        return -1;
    }
    if (!data) {
        sdk_log_msg("data is null");
        return -1;
    }
    if (!ip) {
        sdk_log_msg("ip is null");
        return -1;
    }
    if (len < 0) return -1;
    sockaddr_in to;
    // An empty destination is refused here, unlike an empty local address, which means any.
    if (!ipv4_address(ip, port, false, &to)) {
        NBX_REPORT("not an ipv4 address");
        return -1;
    }
    ssize_t n = ::sendto(client->sockfd, data, static_cast<std::size_t>(len), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0) {
        if (would_block(errno)) {
            // The blocked send is noted with the poller, and 0 tells the caller that nothing was
            // sent and the same datagram can be offered again.
            os_note_send_blocked(client->sockfd);
            return 0;
        }
        return -1;
    }
    return static_cast<int>(n);
}

NBX_API int net_udp_client_read(net_udp_client* client, void* buf, int size, char* ip_out,
                                unsigned short* port_out) {
    if (!client || !buf || !ip_out || !port_out) {
        sdk_log_msg("client is null or data is null or ip is null or port is null");
        return -1;
    }
    if (size < 0) return -1;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC reports the datagram's real length, so one that did not fit is refused
    // instead of being passed on cut short.
    ssize_t n = ::recvfrom(client->sockfd, buf, static_cast<std::size_t>(size), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    // Saved at once, since the next call may change errno before the result is judged.
    int err = errno;
    os_note_recv(client->sockfd);
    if (n > 0) {
        // With size 512 and a datagram of 1400 bytes, n is 1400 and the call returns -1. That
        // datagram is already consumed, and ip_out and port_out are left untouched.
        if (n > size) return -1;
        *port_out = ntohs(from.sin_port);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::memcpy(ip_out, text, std::strlen(text) + 1);
        return static_cast<int>(n);
    }
    if (n == 0) return -1;
    return would_block(err) ? 0 : -1;
}

NBX_API int net_udp_client_bind_read(net_udp_client* client, net_udp_client_cbk cb, void* arg) {
    if (!client) {
        sdk_log_msg("client is null");
        return 0;
    }
    // A later call replaces the earlier pair. The argument stays the caller's: destroying the
    // client does not free it.
    client->read_cb = cb;
    client->read_arg = arg;
    return 1;
}

NBX_API int net_udp_client_bind_write(net_udp_client* client, net_udp_client_cbk cb, void* arg) {
    if (!client) {
        sdk_log_msg("client is null");
        return 0;
    }
    client->write_cb = cb;
    client->write_arg = arg;
    return 1;
}

}  // extern "C"
