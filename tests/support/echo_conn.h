// One accepted connection of an echo server on the library: echoes what it reads; while
// the peer's window is full it keeps the rest and stops reading until the write event lets
// it flush. Shared by the TCP load test and the echo benchmark.
#pragma once

#include <cstddef>
#include <vector>

#include "nebrix/tcp_client.h"

namespace nbx::test {

struct EchoConn {
    net_tcp_client* c = net_tcp_client_create();
    std::vector<char> pending;
    std::size_t pending_off = 0;
    ~EchoConn() { net_tcp_client_destroy(c); }

    // Reads up to 64 chunks a call, so one busy connection cannot hold the dispatcher.
    static int on_read(net_tcp_client* c, void* p) {
        auto* e = static_cast<EchoConn*>(p);
        if (e->pending_off < e->pending.size()) return 0;  // wait for the write event
        static thread_local char buf[65536];
        for (int chunks = 0; chunks < 64; ++chunks) {
            int n = net_tcp_client_read(c, buf, sizeof buf);
            if (n <= 0) return 0;
            int m = net_tcp_client_send(c, buf, n);
            if (m < 0) return -1;
            if (m < n) {
                e->pending.assign(buf + m, buf + n);
                e->pending_off = 0;
                return 0;
            }
            if (n < static_cast<int>(sizeof buf)) return 0;
        }
        return 0;
    }
    static int on_write(net_tcp_client* c, void* p) {
        auto* e = static_cast<EchoConn*>(p);
        while (e->pending_off < e->pending.size()) {
            int m = net_tcp_client_send(c, e->pending.data() + e->pending_off,
                                        static_cast<int>(e->pending.size() - e->pending_off));
            if (m <= 0) return 0;
            e->pending_off += static_cast<std::size_t>(m);
        }
        e->pending.clear();
        e->pending_off = 0;
        return on_read(c, p);
    }
};

}  // namespace nbx::test
