// Two network namespaces of the test's own joined by a veth pair, for the faults a real
// network brings: the client's side holds 10.211.0.1/30, the peer's side 10.211.0.2/30,
// and nftables rules in the peer's namespace drop a connection's packets. Nothing outside
// the two namespaces is touched. Their names carry the process id, so tests running at
// the same moment never meet; they are removed when the object goes (also when the test
// failed), and those of a process that died without removing them are removed by the next
// fixture made on the machine. Needs root, `ip` and `nft`.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nbx::test {

inline constexpr const char* kNetnsSkip = "skipped: needs root and network namespaces";

class NetnsPair {
public:
    static constexpr const char* kClientAddress = "10.211.0.1";
    static constexpr const char* kPeerAddress = "10.211.0.2";

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return error_.empty(); }
    // Why the namespaces could not be made (not root, no ip or nft, a failed command).
    const std::string& error() const { return error_; }

    // Runs f on a thread inside the client's or the peer's namespace and waits for it:
    // sockets made there belong to that namespace for good. False when the thread could
    // not enter it (f did not run).
    bool in_client(const std::function<void()>& f) const { return run_in(client_, f); }
    bool in_peer(const std::function<void()>& f) const { return run_in(peer_, f); }

    // nftables in the peer's namespace: every packet to or from the peer's port (a
    // connection that vanished without a reset), or only the SYNs to it (a connect that is
    // never answered). False after a failed command (error() tells).
    bool drop_all(unsigned short peer_port);
    bool drop_syns(unsigned short peer_port);

private:
    bool cmd(const std::vector<std::string>& argv);
    bool nft(const std::string& ns, const std::string& rule);
    static bool run_in(const std::string& ns, const std::function<void()>& f);

    std::string client_, peer_;
    bool made_ = false;
    bool table_ = false;
    std::string error_;
};

}  // namespace nbx::test
