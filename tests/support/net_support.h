// Helpers for the tests of the runtime: waiting with a bound, counting the process's
// threads and descriptors, a started runtime, and a recorder of socket events.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/timer.h"
#include "net/poller.h"
#include "net/runtime.h"

namespace nbx::test {

// The bound is generous: on a loaded machine under a sanitizer a step can take seconds,
// and a wait that succeeds returns as soon as its condition holds.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}
inline int count_fds() { return count_entries("/proc/self/fd") - 1; }  // minus opendir's own

// Threads of the process with the given name (sanitizers run threads of their own).
inline int count_threads(const char* name = "nbx-dispatch") {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
            char buf[32] = "";
            if (FILE* f = std::fopen(comm.c_str(), "r")) {
                if (std::fgets(buf, sizeof buf, f) && std::string(buf) == std::string(name) + "\n")
                    ++n;
                std::fclose(f);
            }
        }
        ::closedir(d);
    }
    return n;
}

inline bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A started runtime with a short tick; cleaned up at the end of the scope.
class Runtime {
public:
    explicit Runtime(int interval_ms = 5) {
        sdk_os_set_timer_interval(interval_ms);
        ok_ = sdk_os_startup(0, 0) == 1;
    }
    ~Runtime() {
        if (ok_) sdk_os_cleanup();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Counts dispatcher passes with a period-0 timer, so a test can wait for ticks it posted.
class TickCounter {
public:
    TickCounter() { timer_ = sdk_timer_create(&TickCounter::hit, 0, this); }
    ~TickCounter() {
        if (timer_) sdk_timer_destroy(timer_);
    }
    int value() const {
        std::lock_guard lock(mu_);
        return n_;
    }
    // Posts count ticks and waits until they have been handled.
    bool post_ticks(int count) {
        int target = value() + count;
        for (int i = 0; i < count; ++i) nbx::net::os_post({nbx::net::MsgKind::tick, 0, 0});
        return wait_until([&] { return value() >= target; });
    }

private:
    static void hit(void* self) {
        auto* c = static_cast<TickCounter*>(self);
        std::lock_guard lock(c->mu_);
        ++c->n_;
    }
    sdk_timer* timer_ = nullptr;
    mutable std::mutex mu_;
    int n_ = 0;
};

struct SocketEvent {
    int fd;
    unsigned event;
    unsigned error;
};

// Records the socket events the dispatcher handles.
class EventLog {
public:
    EventLog() { nbx::net::set_socket_event_tap(&EventLog::tap, this); }
    ~EventLog() { nbx::net::set_socket_event_tap(nullptr, nullptr); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    std::vector<SocketEvent> of(int fd) const {
        std::lock_guard lock(mu_);
        std::vector<SocketEvent> out;
        for (auto& e : events_)
            if (e.fd == fd) out.push_back(e);
        return out;
    }
    int count(int fd, unsigned event) const {
        int n = 0;
        for (auto& e : of(fd))
            if (e.event == event) ++n;
        return n;
    }
    bool wait_count(int fd, unsigned event, int n, int timeout_ms = 20000) const {
        return wait_until([&] { return count(fd, event) >= n; }, timeout_ms);
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    static void tap(void* ctx, int fd, unsigned event, unsigned error) {
        auto* self = static_cast<EventLog*>(ctx);
        std::lock_guard lock(self->mu_);
        self->events_.push_back({fd, event, error});
    }
    mutable std::mutex mu_;
    std::vector<SocketEvent> events_;
};

inline sockaddr_in loopback4(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline unsigned short local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline sockaddr_in6 loopback6(unsigned short port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

// A plain blocking connect to the loopback address of the family: the socket, or -1.
inline int raw_connect(unsigned short port, bool v6 = false) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4 = loopback4(port);
    sockaddr_in6 a6 = loopback6(port);
    int rc = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                : ::connect(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A plain listening socket on 127.0.0.1 (or ::1) and the raw peers it accepts. A receive
// buffer size given here is inherited by the accepted sockets.
class RawListener {
public:
    explicit RawListener(bool v6 = false, int rcvbuf = 0) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (v6) {
            sockaddr_in6 a = loopback6(0);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a = loopback4(0);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            port_ = local_port(fd_);
        }
        ::listen(fd_, 16);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    unsigned short port() const { return port_; }
    int accept_one(int timeout_ms = 20000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// A port that was free a moment ago (bound and released again). Anybody may take it before
// it is used: while the ephemeral range is crowded with TIME_WAIT connections (a loaded run
// of these tests), the system hands the same few free ports to every caller, in any
// process. A listener is opened on port 0 instead and asked for its port; a TCP port that
// must refuse is a ClosedPort.
inline unsigned short free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = loopback4(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    unsigned short port = local_port(fd);
    ::close(fd);
    return port;
}

// The inodes of a process's sockets ("self" or a process id).
inline std::set<std::string> socket_inodes_of(const std::string& process) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + process + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = "";
            std::string path = dir + "/" + e->d_name;
            ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string t(target, static_cast<std::size_t>(n));
            if (t.rfind("socket:[", 0) == 0) out.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(d);
    }
    return out;
}

// A process's listeners on port, as "4 <hex address>" or "6 <hex address>" entries. Whether
// a port refuses a connection tells nothing of that process: the system may have handed the
// port to another process's listener the moment its own closed, or not yet opened.
inline std::set<std::string> listeners_of(const std::string& process, unsigned short port) {
    std::set<std::string> out;
    const auto inodes = socket_inodes_of(process);
    for (int family : {4, 6}) {
        std::ifstream in(family == 4 ? "/proc/net/tcp" : "/proc/net/tcp6");
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >>
                timeout >> inode;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || !inodes.count(inode)) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            out.insert(std::to_string(family) + " " + local.substr(0, colon));
        }
    }
    return out;
}

inline std::set<std::string> own_listeners(unsigned short port) { return listeners_of("self", port); }

// A TCP port on 127.0.0.1 that refuses connections for as long as this lives: bound and
// never listening, so that no other socket can listen there meanwhile.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback4(0);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            port_ = local_port(fd_);
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    // 0 when no port could be bound.
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace nbx::test
