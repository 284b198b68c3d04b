/*
 * Builds a pair of network namespaces by running the ip and nft programs, and removes them in the
 * destructor. Setup is a chain that stops at the first failed command, whose text and output are
 * kept in error_. The drop rules are added later through the same command path and need the table
 * that the constructor creates last.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/tls_fixture.h"

namespace nbx::test {

namespace {

constexpr const char* kPrefix = "nbxt-";

// Looks in fixed directories, not in PATH; the first executable match wins, and an empty string
// means none was found.
std::string program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Namespaces "nbxt-<pid>-..." of processes that are gone: a test that crashed left them.
void remove_orphans(const std::string& ip) {
    std::string out;
    if (run_program({ip, "netns", "list"}, {}, &out, 10000) != 0) return;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The list may show an id after the name, so the line is cut at the first space.
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kPrefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix),
                                     nullptr, 10);
        // For "nbxt-123-0-c" strtol stops at the dash and gives 123. Zero and negative values are
        // skipped because kill would address process groups; EPERM means the process exists, so
        // only ESRCH counts as gone.
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        run_program({ip, "netns", "del", name}, {}, nullptr, 10000);
    }
}

}  // namespace

NetnsPair::NetnsPair() {
    const std::string ip = program("ip"), nft_program = program("nft");
    if (::geteuid() != 0) {
        error_ = "not root";
        return;
    }
    if (ip.empty() || nft_program.empty()) {
        error_ = "no ip or nft program";
        return;
    }
    remove_orphans(ip);
    static std::atomic<int> serial{0};
    // The serial keeps several pairs in one process apart.
    const std::string base =
        kPrefix + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    client_ = base + "-c";
    peer_ = base + "-p";
    // The veth ends are made inside the namespaces, so their names cannot clash.
    if (!cmd({ip, "netns", "add", client_})) return;
    // Set before the remaining steps, so a later failure still gets the client namespace deleted.
    made_ = true;
    if (!cmd({ip, "netns", "add", peer_}) ||
        !cmd({ip, "link", "add", "veth-c", "netns", client_, "type", "veth", "peer", "name",
              "veth-p", "netns", peer_}) ||
        !cmd({ip, "-n", client_, "addr", "add", std::string(kClientAddress) + "/30", "dev",
              "veth-c"}) ||
        !cmd({ip, "-n", peer_, "addr", "add", std::string(kPeerAddress) + "/30", "dev",
              "veth-p"}) ||
        !cmd({ip, "-n", client_, "link", "set", "veth-c", "up"}) ||
        !cmd({ip, "-n", peer_, "link", "set", "veth-p", "up"}) ||
        !cmd({ip, "-n", client_, "link", "set", "lo", "up"}) ||
        !cmd({ip, "-n", peer_, "link", "set", "lo", "up"}))
        return;
    // The chains set no policy, so packets pass until a drop rule is added.
    table_ = nft(peer_, "add table inet nbx") &&
             nft(peer_, "add chain inet nbx input { type filter hook input priority 0 ; }") &&
             nft(peer_, "add chain inet nbx output { type filter hook output priority 0 ; }");
}

NetnsPair::~NetnsPair() {
    const std::string ip = program("ip");
    if (ip.empty()) return;
    // Deleting a namespace takes its veth end, its addresses and its rules with it.
    if (!peer_.empty()) run_program({ip, "netns", "del", peer_}, {}, nullptr, 10000);
    if (made_) run_program({ip, "netns", "del", client_}, {}, nullptr, 10000);
}

bool NetnsPair::cmd(const std::vector<std::string>& argv) {
    std::string out;
    int rc = run_program(argv, {}, &out, 10000);
    if (rc == 0) return true;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    // Only the first failure is kept; ok() stays false from then on, also after a failed drop
    // rule.
    if (error_.empty()) error_ = line + " (exit " + std::to_string(rc) + "): " + out;
    return false;
}

bool NetnsPair::nft(const std::string& ns, const std::string& rule) {
    return cmd({program("ip"), "netns", "exec", ns, program("nft"), rule});
}

bool NetnsPair::drop_all(unsigned short peer_port) {
    const std::string port = std::to_string(peer_port);
    // Dropping both directions silences the peer's own retransmissions and resets too.
    return table_ && nft(peer_, "add rule inet nbx input tcp dport " + port + " drop") &&
           nft(peer_, "add rule inet nbx output tcp sport " + port + " drop");
}

bool NetnsPair::drop_syns(unsigned short peer_port) {
    // The mask matches a SYN without ACK, so established connections to the port keep working.
    return table_ && nft(peer_, "add rule inet nbx input tcp dport " + std::to_string(peer_port) +
                                    " tcp flags & (syn | ack) == syn drop");
}

// setns moves only the calling thread, so a short-lived one is used and the caller stays in its
// namespace. An exception leaving f would terminate the process.
bool NetnsPair::run_in(const std::string& ns, const std::function<void()>& f) {
    bool entered = false;
    std::thread t([&] {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) f();
    });
    t.join();
    return entered;
}

}  // namespace nbx::test
