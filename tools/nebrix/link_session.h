// What the subcommands of `nebrix link` share: the signals that end a run, the library's
// runtime, and the session, whose links' callbacks (on the dispatcher) count and show the
// packets and tell the main thread about connections coming and going.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link.h"
#include "link_packets.h"
#include "nebrix/link.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"

namespace nebrix_tool::link_tool {

using Clock = std::chrono::steady_clock;

// How often the main thread looks at the signal flag and the clock.
inline constexpr auto kPoll = std::chrono::milliseconds(20);

// Set by SIGINT and SIGTERM once catch_signals() ran.
inline volatile sig_atomic_t g_stop = 0;
void catch_signals();

// Starts the library's runtime so that servers take connections as they arrive; false after
// a message.
bool start_runtime();

// Every client of the run (connected or accepted) notices a peer that vanished this way.
void set_liveness(const std::vector<int>& keepalive, int user_timeout_ms);

enum class Role { listen, echo, send };

struct Counts {
    long packets = 0;
    long bytes = 0;
    long kinds[4] = {};
    void add(int32_t kind, int32_t len) {
        ++packets;
        bytes += len;
        if (kind >= 0 && kind < 4) ++kinds[kind];
    }
};

class Session;

struct Conn {
    Session* session = nullptr;
    int id = 0;
    net_link* link = nullptr;
    bool closed = false;  // guarded by the session's mutex
};

// The state the link's callbacks (on the dispatcher) share with the main thread. The
// callbacks run under the main lock and take mu; the main thread never calls the library
// while it holds mu.
class Session {
public:
    Session(Role role, bool json, long limit) : role_(role), json_(json), limit_(limit) {}

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> conns;
    Counts counts;
    int opened = 0;
    bool connected = false;  // send: the connect callback came
    bool stopping = false;   // the tool is tearing down: no more output, no more messages

    // --bind: the local address connections must have been made to.
    bool filter = false;
    sockaddr_storage bound{};

    bool limit_reached() const { return limit_ > 0 && counts.packets >= limit_; }
    long limit() const { return limit_; }
    Role role() const { return role_; }

    // Links the accepted socket (the accept callback, under the main lock).
    static int on_accept(net_tcp_server* server, int fd, void* arg);
    static int on_connect(net_tcp_client* client, void* arg);
    static int32_t on_packet(net_link* link, void* udata, int32_t kind, char* data, int32_t len);
    static int32_t on_closed(net_link* link, void* udata);

    // A link with the session's callbacks over a new client of the family; null after a
    // message. The connection is the session's from then on (listed in conns).
    Conn* add_link(net_tcp_client** client_out, Family family);

    // Destroys the links whose clients went away (main thread).
    void reap();
    // Destroys every link (main thread).
    void close_all();

private:
    void echo(Conn* c, int32_t kind, char* data, int32_t len);
    bool accepted_here(int fd) const;

    Role role_;
    bool json_;
    long limit_;
};

void print_summary(const Counts& c, int connections, bool json, Role role);

// Waits (the session's mutex held while done() is asked) until done(), a signal or the limit.
template <class Pred>
void wait_for(Session& s, Clock::duration limit, Pred done) {
    const auto end = Clock::now() + limit;
    std::unique_lock lock(s.mu);
    while (!done() && !g_stop && Clock::now() < end) s.cv.wait_for(lock, kPoll);
}

// The subcommands; each returns the exit code.
int serve(const LinkServeOptions& o, Role role);
int send(const LinkSendOptions& o);

}  // namespace nebrix_tool::link_tool
