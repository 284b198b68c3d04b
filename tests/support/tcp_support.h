// Library TCP clients and servers with recording callbacks, for the TCP tests, the stress
// test and the benchmark. Callback state is written on the dispatcher under the main lock;
// read it through locked().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"

namespace nbx::test {

template <class F>
auto locked(F f) {
    sdk_main_lock();
    auto r = f();
    sdk_main_unlock();
    return r;
}

struct Probe {
    net_tcp_client* c = nullptr;
    std::string got;
    int connects = 0, disconnects = 0, writes = 0, read_events = 0;
    long got_at_disconnect = -1;
    bool eof = false;
    int chunk = 65536;       // bytes asked for per read
    bool one_read = false;   // one read per event, leaving the rest for the next event
    int eof_result = 0;      // what the read callback returns once the peer has closed
    bool drop_on_data = false;  // the read callback returns -1 once it has read data

    explicit Probe(bool bind_read = true) {
        c = net_tcp_client_create();
        net_tcp_client_bind_connect(c, &Probe::on_connect, this);
        net_tcp_client_bind_disconnect(c, &Probe::on_disconnect, this);
        if (bind_read) net_tcp_client_bind_read(c, &Probe::on_read, this);
        net_tcp_client_bind_write(c, &Probe::on_write, this);
    }
    ~Probe() { net_tcp_client_destroy(c); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    static int on_connect(net_tcp_client*, void* p) {
        ++static_cast<Probe*>(p)->connects;
        return 0;
    }
    static int on_disconnect(net_tcp_client*, void* p) {
        auto* self = static_cast<Probe*>(p);
        ++self->disconnects;
        self->got_at_disconnect = static_cast<long>(self->got.size());
        return 0;
    }
    static int on_write(net_tcp_client*, void* p) {
        ++static_cast<Probe*>(p)->writes;
        return 0;
    }
    static int on_read(net_tcp_client* c, void* p) {
        auto* self = static_cast<Probe*>(p);
        ++self->read_events;
        std::vector<char> buf(static_cast<std::size_t>(self->chunk));
        for (;;) {
            int n = net_tcp_client_read(c, buf.data(), self->chunk);
            if (n > 0) self->got.append(buf.data(), static_cast<std::size_t>(n));
            if (n > 0 && self->drop_on_data) return -1;
            if (n < 0) {
                self->eof = true;
                return self->eof_result;
            }
            if (n == 0 || self->one_read) return 0;
        }
    }
};

// A library server that adopts every accepted socket into a Probe. Given port 0 it listens
// where the system picks, which port() tells once it is open.
struct Server {
    net_tcp_server* s = nullptr;
    std::vector<std::unique_ptr<Probe>> accepted;
    int accept_result = 1;
    int accepts = 0;
    bool bind_read = true;  // the adopted clients get a read callback
    int eof_result = 0;     // and it returns this once the peer has gone

    explicit Server(unsigned short port) {
        s = net_tcp_server_create();
        net_tcp_server_set_local(s, "127.0.0.1", port);
        net_tcp_server_set_local_ipv6(s, "::1", port);
        net_tcp_server_bind_accept(s, &Server::on_accept, this);
    }
    ~Server() {
        accepted.clear();
        net_tcp_server_destroy(s);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    static int on_accept(net_tcp_server* s, int fd, void* p) {
        auto* self = static_cast<Server*>(p);
        ++self->accepts;
        if (!self->accept_result) return 0;
        auto probe = std::make_unique<Probe>(self->bind_read);
        probe->eof_result = self->eof_result;
        net_tcp_client_set_ip_ver(probe->c, static_cast<char>(net_tcp_server_get_ip_ver(s)));
        if (!net_tcp_client_open(probe->c, fd)) return 0;
        self->accepted.push_back(std::move(probe));
        return 1;
    }
    int count() { return locked([&] { return static_cast<int>(accepted.size()); }); }
    // The port it listens on; 0 while it is not open.
    unsigned short port() const {
        char ip[64] = "";
        unsigned short p = 0;
        return net_tcp_server_get_local(s, ip, &p) == 1 ? p : 0;
    }
};

}  // namespace nbx::test
