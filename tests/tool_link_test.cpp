// `nebrix link`, run as programs on loopback ports in a private directory: listen beside send
// (and beside a plain socket that writes packets of every kind), echo beside send and beside a
// plain socket, JSON lines, the ends of a run (count, time-out, signals), usage errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "support/tls_fixture.h"

namespace nbx::test {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// In milliseconds. The longest --timeout or --wait given to the tool in these tests is 20, so a
// run normally ends by its own limit first, and reaching this one means the tool hung.
constexpr int kRunLimitMs = 30000;

// What is left of a run once it has ended. The output is copied out of its files, so a later run
// under the same name may overwrite them without changing an earlier result.
struct ToolRun {
    int code = -1;  // exit code; -1 when the tool died of a signal or was killed
    std::string out, err;
};

// A run of the tool; one that a failed assertion leaves behind is killed with its object.
struct Proc {
    // Minus one means there is no process to kill or collect: nothing was started, the run was
    // moved away, or finish() has taken it over.
    pid_t pid = -1;
    std::string name;  // its output goes to name.out and name.err
    Proc() = default;
    Proc(pid_t p, std::string n) : pid(p), name(std::move(n)) {}
    // The source must lose its pid. Otherwise its destructor would kill the process that the new
    // object now owns, for example when serve() moves a run into its Server.
    Proc(Proc&& o) noexcept : pid(std::exchange(o.pid, -1)), name(std::move(o.name)) {}
    // A run already held is killed first, because overwriting its pid would leave a process that
    // nobody could end or collect.
    Proc& operator=(Proc&& o) noexcept {
        reap();
        pid = std::exchange(o.pid, -1);
        name = std::move(o.name);
        return *this;
    }
    ~Proc() { reap(); }
    void reap() {
        // The guard matters beyond the empty case: kill() with -1 signals every process the user
        // may signal, and with 0 the whole process group of the test program.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Once waitpid() has collected the process, the system may give its number to another one,
        // so a second call must find nothing to kill.
        pid = -1;
    }
};

// Starts the tool and returns at once, without knowing whether it came up; serve() and finish()
// find that out. The output paths are relative, so they fall into the private directory that the
// test entered through TempCwd, and an earlier run's files of the same name are truncated.
Proc start(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all{NEBRIX_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings inside all, so that vector has to be complete before this
    // one is filled; a later insertion could move the strings. The null pointer at the end is what
    // execv() needs to find the end of the list.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = name + ".out", err = name + ".err";
    // Strings and argument list are ready before the fork, so the child has nothing left to do but
    // open, dup2 and execv.
    pid_t pid = ::fork();
    // If execv() fails, the child leaves with 127, a code no test here expects. It uses _exit() so
    // that the copied test program neither runs its exit handlers nor writes out buffers it
    // inherited from the parent.
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard input is empty, so a run can neither wait on the terminal nor take input meant
        // for the test program.
        int i = ::open("/dev/null", O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(i, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return {pid, name};
}

// Waits for the end of a run and gathers its result. The files are read after the wait, when the
// process can no longer add to them.
ToolRun finish(Proc& p, int timeout_ms = kRunLimitMs) {
    // The pid is given up before the wait, so the destructor of p will not kill or wait for a
    // number that has already been collected.
    ChildResult r = wait_child(std::exchange(p.pid, -1), timeout_ms);
    ToolRun run;
    // WEXITSTATUS has a meaning only after a normal exit, so a hung run and one ended by a signal
    // both become -1, which cannot be mistaken for an exit code of the tool.
    run.code = !r.hung && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    run.out = read_file(p.name + ".out");
    run.err = read_file(p.name + ".err");
    return run;
}

// Runs the tool to its end, so whatever it talks to must be running already. Runs share the name
// "tool" and replace each other's files, which does no harm as they come one after another and
// their text is held in ToolRun.
ToolRun tool(const std::vector<std::string>& args) {
    Proc p = start("tool", args);
    return finish(p);
}

// The child has ended; it is left to be reaped by finish().
bool exited(pid_t pid) {
    // With WNOHANG, waitid() also returns 0 when the child is still running, and then si_pid stays
    // zero. That is why the structure starts zeroed and the pid is compared. WNOWAIT leaves the
    // exit status for finish().
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Whether the system has an established IPv4 TCP connection from local port `local` to
// remote port `remote` on loopback (the table lists a socket until its reset is processed).
bool established4(unsigned short local, unsigned short remote) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state;
        fields >> slot >> here >> there >> state;
        auto a = here.rfind(':'), b = there.rfind(':');
        if (a == std::string::npos || b == std::string::npos) continue;
        if (std::stoul(here.substr(a + 1), nullptr, 16) == local &&
            std::stoul(there.substr(b + 1), nullptr, 16) == remote && state == "01")
            return true;
    }
    return false;
}

// Whether a socket of the system listens on the TCP port (IPv4 or IPv6).
bool listening(unsigned short port) {
    // The kernel's tables are read instead of trying a connection, since a trial connection would
    // reach the tool and be counted, and the tests expect their own to be "conn 1". An IPv6
    // listener appears only in the second table.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The local column is address and port in hexadecimal, parted by a colon: a port of
            // 1388 there is 5000. The address is ignored, so a listener on any address counts.
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // State 0A is LISTEN. Without that test, an ordinary connection that uses the port as
            // its local end would pass for a listener.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "0A")
                return true;
        }
    }
    return false;
}

// The port that a listen or echo run announced on its standard error ("listening on port
// N", "echoing on 127.0.0.1 port N"), or 0 while it has not.
unsigned short announced_port(const std::string& file) {
    const std::string err = read_file(file);
    const auto on = err.find("ing on ");
    if (on == std::string::npos) return 0;
    const auto at = err.find("port ", on);
    const auto end = err.find('\n', on);
    if (at == std::string::npos || end == std::string::npos || at > end) return 0;
    return static_cast<unsigned short>(std::stoul(err.substr(at + 5)));
}

// A listen or echo run on a port the system picks (port 0). A port found free beforehand
// may be anybody's by the time the run listens: while the ephemeral range is crowded, the
// system hands the same few ports to every caller.
struct Server {
    Proc proc;
    unsigned short port = 0;
};

Server serve(const std::string& name, std::vector<std::string> args) {
    Server s;
    std::vector<std::string> all{"link"};
    all.insert(all.end(), args.begin(), args.begin() + 1);  // listen or echo
    all.push_back("0");
    all.insert(all.end(), args.begin() + 1, args.end());
    s.proc = start(name, all);
    unsigned short port = 0;
    if (wait_until([&] { return (port = announced_port(name + ".err")) != 0 || exited(s.proc.pid); }) &&
        port != 0) {
        s.port = port;
        return s;
    }
    ToolRun r = finish(s.proc);
    ADD_FAILURE() << "the " << name << " run announced no port: " << r.err;
    return {};
}


// Creating an IPv6 socket can succeed on a machine whose loopback has no IPv6 address, so the
// address ::1 is really bound. The port is left at 0, which lets the system pick a free one.
bool have_ipv6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A line that is not valid JSON makes parse() throw, which fails the test. Any stray text in the
// output of a --json run is therefore noticed.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

// ---- packets written by hand, as a device would ---------------------------------------

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// remote and local as host-order numbers (192.168.1.2 is 0xC0A80102).
Bytes cmd_packet(uint16_t seq, uint32_t remote, uint32_t local, const std::string& payload) {
    Bytes b;
    put32(b, 0xF5EAF5F1u);
    put16(b, seq);
    put16(b, static_cast<uint16_t>(20 + payload.size()));
    put32(b, remote);
    put32(b, local);
    put16(b, 0);
    put16(b, static_cast<uint16_t>(payload.size()));
    put(b, payload);
    return b;
}

// local in network order: the four bytes of the dotted text.
Bytes data_packet(uint32_t seq, std::array<uint8_t, 4> local, const std::string& payload) {
    Bytes b;
    put32(b, 0xF9EAF5F1u);
    put32(b, seq);
    b.insert(b.end(), local.begin(), local.end());
    put16(b, 0);
    put16(b, static_cast<uint16_t>(20 + payload.size()));
    put32(b, 1);
    put(b, payload);
    return b;
}

// The length field includes the 8 bytes of the two leading fields, so "ODNS" gives 12 and an empty
// rest gives 8.
Bytes odns_packet(const std::string& rest) {
    Bytes b;
    put32(b, 225);
    put32(b, static_cast<uint32_t>(8 + rest.size()));
    put(b, rest);
    return b;
}

// The left side is taken by value, so a chain of packets grows in a temporary and the operands
// stay as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One of each kind, in one write; the marker packet runs to the end of it.
Bytes every_kind() {
    Bytes mobile;
    put(mobile, "MOBILEDEVICEIRRIHEADtail");
    return cmd_packet(0x1234, 0xC0A80102u, 0x0A000001u, "hi") +
           data_packet(0xDEADBEEFu, {192, 168, 1, 2}, "xyz") + odns_packet("ODNS") + mobile;
}

// A plain blocking client; reads give up after ten seconds.
class Peer {
public:
    explicit Peer(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without a limit, a tool that neither answers nor closes would hang the whole test
        // program; with it, recv() returns -1 and the test fails.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a = loopback4(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into a plain false. By default it would
    // raise SIGPIPE and end the test program.
    bool send(const Bytes& b) {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Up to n bytes; fewer when the other side closes or stays silent.
    Bytes read(std::size_t n) {
        Bytes got(n);
        std::size_t have = 0;
        // TCP keeps no packet borders, so a reply may arrive in pieces and is gathered until n
        // bytes are there. End of stream, error and time-out all stop the loop, and the caller
        // sees a short result.
        while (have < n) {
            ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        got.resize(have);
        return got;
    }
    // True when the other side closed (an end of stream within ten seconds).
    bool closed_by_peer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Two lower-case digits a byte, the form of the "hex" field in the JSON output, so both can be
// compared directly. Comparing this text also makes a failed comparison readable.
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// ---- listen: what it prints of what comes --------------------------------------------------

const std::string kEveryKindText =
    "conn 1  cmd  22 bytes  seq 4660  remote 192.168.1.2  local 10.0.0.1  payload 2\n"
    "  0000  f1 f5 ea f5 34 12 16 00  02 01 a8 c0 01 00 00 0a  |....4...........|\n"
    "  0010  00 00 02 00 68 69                                 |....hi|\n"
    "conn 1  data  23 bytes  seq 3735928559  local 192.168.1.2  payload 3\n"
    "  0000  f1 f5 ea f9 ef be ad de  c0 a8 01 02 00 00 17 00  |................|\n"
    "  0010  01 00 00 00 78 79 7a                              |....xyz|\n"
    "conn 1  odns  12 bytes  length 12\n"
    "  0000  e1 00 00 00 0c 00 00 00  4f 44 4e 53              |........ODNS|\n"
    "conn 1  mobile  24 bytes\n"
    "  0000  4d 4f 42 49 4c 45 44 45  56 49 43 45 49 52 52 49  |MOBILEDEVICEIRRI|\n"
    "  0010  48 45 41 44 74 61 69 6c                           |HEADtail|\n"
    "summary: 4 packets (cmd 1, data 1, odns 1, mobile 1), 81 bytes, 1 connection\n";

// The same four packets as JSON lines. The test compares them as raw text, so the order of the
// keys and the line ends are checked too. "hex" and "text" cover the whole packet, header
// included: 22 bytes give 44 digits and 22 characters.
const std::string kEveryKindJson =
    R"({"type":"packet","conn":1,"kind":"cmd","len":22,"seq":4660,"remote":"192.168.1.2","local":"10.0.0.1","payload_len":2,"hex":"f1f5eaf5341216000201a8c00100000a000002006869","text":"....4...............hi"})"
    "\n"
    R"({"type":"packet","conn":1,"kind":"data","len":23,"seq":3735928559,"local":"192.168.1.2","payload_len":3,"hex":"f1f5eaf9efbeaddec0a80102000017000100000078797a","text":"....................xyz"})"
    "\n"
    R"({"type":"packet","conn":1,"kind":"odns","len":12,"length":12,"hex":"e10000000c0000004f444e53","text":"........ODNS"})"
    "\n"
    R"({"type":"packet","conn":1,"kind":"mobile","len":24,"hex":"4d4f42494c4544455649434549525249484541447461696c","text":"MOBILEDEVICEIRRIHEADtail"})"
    "\n"
    R"({"type":"summary","packets":4,"cmd":1,"data":1,"odns":1,"mobile":1,"bytes":81,"connections":1})"
    "\n";

struct FormatCase {
    const char* name;
    std::vector<std::string> args;
    const std::string* expected;
};
// Lets GoogleTest show a case by its name in messages, in place of a dump of the object's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ToolLinkListenFormat : public ::testing::TestWithParam<FormatCase> {};

// The header fields in both byte orders (command addresses are numbers, the data address is
// bytes), every kind, the dump's short last line.
TEST_P(ToolLinkListenFormat, PrintsEveryKindWithItsHeaderFields) {
    TempCwd dir;
    // The count of 4 matches the packets of every_kind(), so listen ends by itself; the time-out
    // matters only when a packet is missed.
    std::vector<std::string> args{"listen", "--count", "4", "--timeout", "20"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Server s = serve("listen", args);
    ASSERT_NE(s.port, 0);
    {
        Peer peer(s.port);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(every_kind()));
        EXPECT_TRUE(peer.closed_by_peer()) << "listen keeps the connection after its count";
    }
    ToolRun r = finish(s.proc);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, *GetParam().expected);
    // Notes about connections go to standard error, apart from the packets. The peer's port is
    // picked by the system and differs between runs, so the check stops just before it.
    EXPECT_NE(r.err.find("connection 1 from 127.0.0.1 port "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolLinkListenFormat,
                         ::testing::Values(FormatCase{"Text", {}, &kEveryKindText},
                                           FormatCase{"Json", {"--json"}, &kEveryKindJson}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- listen beside send: two programs over a link each ------------------------------------

struct SendCase {
    const char* name;
    std::string host;
    std::vector<std::string> send_args;  // besides host and port
    std::string file;                    // written to "payload.bin" when not empty
    std::string listen_out;              // what listen prints
    std::string send_note;               // in send's standard error
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

std::vector<SendCase> send_cases() {
    return {
        {"CommandOverIpv4",
         "127.0.0.1",
         {"--cmd", "hello"},
         "",
         "conn 1  cmd  25 bytes  seq 0  remote 127.0.0.1  local 127.0.0.1  payload 5\n"
         "  0000  f1 f5 ea f5 00 00 19 00  01 00 00 7f 01 00 00 7f  |................|\n"
         "  0010  00 00 05 00 68 65 6c 6c  6f                       |....hello|\n"
         "summary: 1 packet (cmd 1, data 0, odns 0, mobile 0), 25 bytes, 1 connection\n",
         "submitted 1 command packet (25 bytes)"},
        {"EmptyCommand",
         "127.0.0.1",
         {"--cmd", ""},
         "",
         "conn 1  cmd  20 bytes  seq 0  remote 127.0.0.1  local 127.0.0.1  payload 0\n"
         "  0000  f1 f5 ea f5 00 00 14 00  01 00 00 7f 01 00 00 7f  |................|\n"
         "  0010  00 00 00 00                                       |....|\n"
         "summary: 1 packet (cmd 1, data 0, odns 0, mobile 0), 20 bytes, 1 connection\n",
         "submitted 1 command packet (20 bytes)"},
        {"DataOverIpv6",
         "::1",
         {"--data", "payload.bin"},
         "abc",
         "conn 1  data  23 bytes  seq 0  local 0.0.0.0  payload 3\n"
         "  0000  f1 f5 ea f9 00 00 00 00  00 00 00 00 00 00 17 00  |................|\n"
         "  0010  01 00 00 00 61 62 63                              |....abc|\n"
         "summary: 1 packet (cmd 0, data 1, odns 0, mobile 0), 23 bytes, 1 connection\n",
         "submitted 1 data packet (23 bytes)"},
        {"CommandOverIpv6",
         "::1",
         {"--cmd", "v6"},
         "",
         "conn 1  cmd  22 bytes  seq 0  remote 0.0.0.0  local 0.0.0.0  payload 2\n"
         "  0000  f1 f5 ea f5 00 00 16 00  00 00 00 00 00 00 00 00  |................|\n"
         "  0010  00 00 02 00 76 36                                 |....v6|\n"
         "summary: 1 packet (cmd 1, data 0, odns 0, mobile 0), 22 bytes, 1 connection\n",
         "submitted 1 command packet (22 bytes)"},
    };
}

class ToolLinkListenSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(ToolLinkListenSend, ListenPrintsWhatSendSent) {
    const SendCase& c = GetParam();
    // Skipped before anything is started: on a machine without the IPv6 loopback, the connection
    // to ::1 could not come about.
    if (c.host == "::1" && !have_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    TempCwd dir;
    if (!c.file.empty()) write_file("payload.bin", c.file);
    // listen has to be up before send starts, because tool() below returns only when send is over.
    // serve() guarantees that order.
    Server s = serve("listen", {"listen", "--count", "1", "--timeout", "20"});
    ASSERT_NE(s.port, 0);
    std::vector<std::string> args{"link", "send", c.host, std::to_string(s.port)};
    args.insert(args.end(), c.send_args.begin(), c.send_args.end());
    args.insert(args.end(), {"--wait", "20"});
    // listen ends after its one packet, which ends send's wait for replies.
    ToolRun sent = tool(args);
    ToolRun heard = finish(s.proc);
    EXPECT_EQ(heard.code, 0) << heard.err;
    EXPECT_EQ(heard.out, c.listen_out);
    EXPECT_EQ(sent.code, 0) << sent.err;
    // The summary of send counts replies, not what it sent, so it shows zero packets here. The
    // exit code is still 0, as no --count asked for replies.
    EXPECT_EQ(sent.out, "summary: 0 packets (cmd 0, data 0, odns 0, mobile 0), 0 bytes, 1 connection\n");
    EXPECT_NE(sent.err.find("connected to " + c.host + " port " + std::to_string(s.port)),
              std::string::npos)
        << sent.err;
    EXPECT_NE(sent.err.find(c.send_note), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("the connection ended"), std::string::npos) << sent.err;
}

INSTANTIATE_TEST_SUITE_P(Payloads, ToolLinkListenSend, ::testing::ValuesIn(send_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- echo ----------------------------------------------------------------------------------

// A command comes back as a command under the echo's own header; the echo's count ends it
// after that one packet, which leaves send a reply short of its own count.
TEST(ToolLink, EchoSendsACommandBackAndSendCountsItsReplies) {
    TempCwd dir;
    Server s = serve("echo", {"echo", "--count", "1", "--timeout", "20"});
    ASSERT_NE(s.port, 0);
    ToolRun cmd = tool({"link", "send", "127.0.0.1", std::to_string(s.port), "--cmd", "ping",
                        "--json", "--count", "2", "--wait", "20"});
    ToolRun echo = finish(s.proc);
    // One reply of the two asked for is a failed run, exit code 1, though the connection itself
    // worked. The echo reached its own count and ends with 0.
    EXPECT_EQ(cmd.code, 1) << cmd.err;
    auto lines = json_lines(cmd.out);
    // Fatal on purpose: the lines are indexed below, and going on with fewer would read past the
    // end of the vector.
    ASSERT_EQ(lines.size(), 2u) << cmd.out;
    // Both sides are parsed, so the spaces and line breaks in this literal do not matter. The
    // length 24 is the header's 20 bytes plus the four of "ping".
    EXPECT_EQ(lines[0], Json::parse(R"({"type":"packet","conn":1,"kind":"cmd","len":24,"seq":0,
        "remote":"127.0.0.1","local":"127.0.0.1","payload_len":4,
        "hex":"f1f5eaf5000018000100007f0100007f0000040070696e67",
        "text":"....................ping"})"));
    EXPECT_EQ(lines[1], Json::parse(R"({"type":"summary","packets":1,"cmd":1,"data":0,"odns":0,
        "mobile":0,"bytes":24,"connections":1})"));
    EXPECT_NE(cmd.err.find("1 of 2 replies came"), std::string::npos) << cmd.err;
    EXPECT_EQ(echo.code, 0) << echo.err;
    EXPECT_EQ(echo.out,
              "summary: 1 packet echoed (cmd 1, data 0, odns 0, mobile 0), 24 bytes, 1 "
              "connection\n");
}

// A file of 3000 bytes comes back as data packets of 1440, 1440 and 120 payload bytes with
// the echo's own consecutive sequence numbers and address.
TEST(ToolLink, EchoSendsAFileBackWhole) {
    TempCwd dir;
    std::string file;
    // The pattern repeats every 256 bytes, which does not divide 1440, so the three packets start
    // with different bytes (5, 37 and 69). Packets that are swapped or sent twice therefore change
    // the joined payload.
    for (int i = 0; i < 3000; ++i) file.push_back(static_cast<char>(i * 13 + 5));
    write_file("file.bin", file);
    Server s = serve("echo", {"echo", "--count", "3", "--timeout", "20"});
    ASSERT_NE(s.port, 0);
    ToolRun data = tool({"link", "send", "127.0.0.1", std::to_string(s.port), "--data",
                         "file.bin", "--json", "--count", "3", "--wait", "20"});
    ToolRun echo = finish(s.proc);
    EXPECT_EQ(echo.code, 0) << echo.err;
    EXPECT_EQ(data.code, 0) << data.err;
    auto lines = json_lines(data.out);
    ASSERT_EQ(lines.size(), 4u) << data.out;
    std::string payload;
    const int sizes[] = {1440, 1440, 120};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["kind"], "data");
        EXPECT_EQ(lines[i]["seq"], i);
        EXPECT_EQ(lines[i]["payload_len"], sizes[i]);
        // Cuts off the header, 20 bytes at two digits each, so that the joined rest can be
        // compared with the file.
        payload += lines[i]["hex"].get<std::string>().substr(40);
    }
    EXPECT_EQ(payload, hex(Bytes(file.begin(), file.end())));
    // The bytes counted are whole packets: 3000 of payload and three headers of 20 make 3060.
    EXPECT_EQ(lines[3], Json::parse(R"({"type":"summary","packets":3,"cmd":0,"data":3,"odns":0,
        "mobile":0,"bytes":3060,"connections":1})"));
    EXPECT_NE(data.err.find("submitted 3 data packets (3060 bytes)"), std::string::npos) << data.err;
}

// Commands are framed again under the echo's header (its sequence counter, its addresses),
// data too, and the sequence counter runs over both; ODNS and marker packets go back raw.
TEST(ToolLink, EchoReframesCommandsAndDataAndSendsOtherKindsRaw) {
    TempCwd dir;
    Server s = serve("echo", {"echo", "--count", "4", "--timeout", "20"});
    ASSERT_NE(s.port, 0);
    Peer peer(s.port);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(every_kind()));
    Bytes mobile;
    put(mobile, "MOBILEDEVICEIRRIHEADtail");
    // The sent command had sequence 0x1234 and other addresses, the data packet 0xDEADBEEF. They
    // return with 0 and 1 and the loopback address, while the payloads and the total of 81 bytes
    // stay the same.
    const Bytes want = cmd_packet(0, 0x7F000001u, 0x7F000001u, "hi") +
                       data_packet(1, {127, 0, 0, 1}, "xyz") + odns_packet("ODNS") + mobile;
    EXPECT_EQ(hex(peer.read(want.size())), hex(want));
    EXPECT_TRUE(peer.closed_by_peer());
    ToolRun echo = finish(s.proc);
    EXPECT_EQ(echo.code, 0) << echo.err;
    EXPECT_EQ(echo.out,
              "summary: 4 packets echoed (cmd 1, data 1, odns 1, mobile 1), 81 bytes, 1 "
              "connection\n");
}

// The link sends no data packet without payload, so an empty one goes back as it came.
TEST(ToolLink, EchoSendsAnEmptyDataPacketBackRaw) {
    TempCwd dir;
    Server s = serve("echo", {"echo", "--count", "1", "--timeout", "20"});
    ASSERT_NE(s.port, 0);
    Peer peer(s.port);
    ASSERT_TRUE(peer.connected());
    const Bytes empty = data_packet(77, {10, 1, 2, 3}, "");
    ASSERT_TRUE(peer.send(empty));
    EXPECT_EQ(hex(peer.read(empty.size())), hex(empty));
    ToolRun echo = finish(s.proc);
    EXPECT_EQ(echo.code, 0) << echo.err;
}

// ---- how runs end --------------------------------------------------------------------------

TEST(ToolLink, ListenWithoutItsCountByTheTimeoutExitsOne) {
    TempCwd dir;
    // Two packets are asked for and one is sent, so the short time-out is what ends this run.
    Server s = serve("listen", {"listen", "--count", "2", "--timeout", "1", "--json"});
    ASSERT_NE(s.port, 0);
    {
        Peer peer(s.port);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(cmd_packet(7, 0, 0, "one")));
    }
    ToolRun r = finish(s.proc);
    EXPECT_EQ(r.code, 1);
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["seq"], 7);
    // The run failed its count but still prints its summary, with what did come.
    EXPECT_EQ(lines[1]["packets"], 1);
    EXPECT_NE(r.err.find("1 of 2 packets came"), std::string::npos) << r.err;
}

class ToolLinkSignal : public ::testing::TestWithParam<int> {};

TEST_P(ToolLinkSignal, EndsListenWithItsSummary) {
    TempCwd dir;
    // Neither a count nor a time-out is given, so nothing but the signal is left to end this run.
    Server s = serve("listen", {"listen"});
    ASSERT_NE(s.port, 0);
    {
        Peer peer(s.port);
        ASSERT_TRUE(peer.connected());
        // With an empty rest this is just the two leading fields, 8 bytes in all.
        ASSERT_TRUE(peer.send(odns_packet("")));
        // The state the signal must meet: the packet printed.
        ASSERT_TRUE(wait_until([&] { return read_file("listen.out").find("odns") != std::string::npos; }));
        // The peer is still connected when the signal is sent, so the end of stream it sees next
        // comes from listen closing the connection.
        ASSERT_EQ(::kill(s.proc.pid, GetParam()), 0);
        EXPECT_TRUE(peer.closed_by_peer());
    }
    ToolRun r = finish(s.proc);
    // A process that leaves these signals at their default action dies of them, which finish()
    // reports as -1. Exit code 0 therefore shows that listen handled the signal and ended in
    // order.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "conn 1  odns  8 bytes  length 8\n"
              "  0000  e1 00 00 00 08 00 00 00                           |........|\n"
              "summary: 1 packet (cmd 0, data 0, odns 1, mobile 0), 8 bytes, 1 connection\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolLinkSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             // The name becomes part of the test's name, where GoogleTest takes
                             // only letters, digits and underscores.
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// Only connections to the --bind address are taken: the other family has no listener.
TEST(ToolLink, ListenTakesOnlyConnectionsToTheBindAddress) {
    if (!have_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    TempCwd dir;
    Server s = serve("listen", {"listen", "--bind", "127.0.0.1", "--count", "1", "--timeout", "20"});
    ASSERT_NE(s.port, 0);
    const std::string port = std::to_string(s.port);
    // Asked of the run's own sockets: another program may listen on ::1 at that port.
    EXPECT_EQ(listeners_of(std::to_string(s.proc.pid), s.port), std::set<std::string>{"4 0100007F"})
        << "the run listens on 127.0.0.1 only";
    ToolRun taken = tool({"link", "send", "127.0.0.1", port, "--cmd", "taken", "--wait", "20"});
    EXPECT_EQ(taken.code, 0) << taken.err;
    ToolRun r = finish(s.proc);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "conn 1  cmd  25 bytes  seq 0  remote 127.0.0.1  local 127.0.0.1  payload 5");
    EXPECT_NE(r.err.find("listening on 127.0.0.1 port " + port), std::string::npos) << r.err;
}

// The port in a line of standard error after text, or 0 while there is none.
unsigned short port_after(const std::string& file, const std::string& text) {
    std::string err = read_file(file);
    auto at = err.find(text);
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return 0;
    return static_cast<unsigned short>(std::stoul(err.substr(at + text.size())));
}

// Port 0: the system picks one, for both families, and the run says which.
TEST(ToolLink, ListenOnPortZeroPrintsThePortItGot) {
    TempCwd dir;
    const bool v6 = have_ipv6();
    Proc proc = start("listen", {"link", "listen", "0", "--count", v6 ? "2" : "1", "--timeout", "20"});
    unsigned short port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = port_after("listen.err", "listening on port ")) != 0 ||
                                        exited(proc.pid); }));
    ASSERT_NE(port, 0) << read_file("listen.err");
    EXPECT_TRUE(listening(port));
    for (const char* host : {"127.0.0.1", "::1"}) {
        if (host[0] == ':' && !v6) continue;
        // The listener stays for the second packet: the first send ends by its own wait.
        ToolRun sent = tool({"link", "send", host, std::to_string(port), "--cmd", "x", "--wait", "1"});
        EXPECT_EQ(sent.code, 0) << host << ": " << sent.err;
    }
    ToolRun r = finish(proc);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("listening on port " + std::to_string(port) +
                         " (every IPv4 and IPv6 address)"),
              std::string::npos)
        << r.err;
}

// A peer that connects and resets before the tool takes the connection (the accept waits for
// the next tick) is told as such, not as a refusal of the library's.
TEST(ToolLink, ListenTellsAPeerThatResetBeforeItsConnectionWasTaken) {
    TempCwd dir;
    Proc proc = start("listen", {"link", "listen", "0", "--timeout", "20"});
    unsigned short port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = port_after("listen.err", "listening on port ")) != 0 ||
                                        exited(proc.pid); }));
    ASSERT_NE(port, 0) << read_file("listen.err");
    // The tool is stopped while the peer connects and resets, so the reset is there first
    // whenever the tool's accept comes. kill() only queues the stop: the connect waits until
    // every thread of the tool has stopped. On a loaded machine the kernel may process the
    // handshake's last ACK and the reset later than the calls that sent them, so the tool is
    // let go only once its end of the connection was established and then reset.
    ASSERT_EQ(::kill(proc.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(proc.pid, &status, WUNTRACED), proc.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << read_file("listen.err");
    int fd = raw_connect(port, false);
    bool seen = false, gone = false;
    if (fd >= 0) {
        const unsigned short mine = local_port(fd);
        seen = wait_until([&] { return established4(port, mine); });
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        gone = wait_until([&] { return !established4(port, mine); });
    }
    ASSERT_EQ(::kill(proc.pid, SIGCONT), 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(gone);
    const std::string told = "connection 1: reset by the peer before it was taken";
    EXPECT_TRUE(wait_until([&] {
        std::string err = read_file("listen.err");
        return err.find(told) != std::string::npos || err.find("connection 1 ended") != std::string::npos ||
               exited(proc.pid);
    }));
    ASSERT_EQ(::kill(proc.pid, SIGTERM), 0);
    ToolRun r = finish(proc);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the library refused the accepted socket"), std::string::npos) << r.err;
}

TEST(ToolLink, SendWithNobodyListeningExitsOne) {
    TempCwd dir;
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string port = std::to_string(closed.port());
    ToolRun r = tool({"link", "send", "127.0.0.1", port, "--cmd", "x", "--wait", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no connection to 127.0.0.1 port " + port + ": connection refused"),
              std::string::npos)
        << r.err;
}

// The liveness options are taken (the connect then fails with its reason as without them).
TEST(ToolLink, SendTakesKeepaliveAndUserTimeout) {
    TempCwd dir;
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string port = std::to_string(closed.port());
    ToolRun r = tool({"link", "send", "127.0.0.1", port, "--cmd", "x", "--wait", "1",
                      "--keepalive", "1", "1", "3", "--user-timeout", "3000"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("no connection to 127.0.0.1 port " + port + ": connection refused"),
              std::string::npos)
        << r.err;
}

TEST(ToolLink, ListenOnAPortInUseExitsTwo) {
    TempCwd dir;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose, and local_port() then tells which one it was. The socket
    // stays open until both subcommands have been tried, which keeps the port taken.
    sockaddr_in a = loopback4(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    const std::string port = std::to_string(local_port(fd));
    for (const char* sub : {"listen", "echo"}) {
        ToolRun r = tool({"link", sub, port, "--timeout", "5"});
        // Code 2 stands for a run that could not begin, as with usage errors; 1 is for one that
        // began and fell short of its goal.
        EXPECT_EQ(r.code, 2) << sub;
        EXPECT_NE(r.err.find("cannot listen on port " + port + ": Address already in use"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "") << sub;
    }
    ::close(fd);
}

// ---- send over TLS, to openssl s_server --------------------------------------------------

struct TlsCase {
    const char* name;
    std::string passphrase;           // of the client key the fixture makes
    bool wrong_ca = false;            // the client folder holds the other CA
    bool passphrase_file = false;     // the tool is given the pass phrase in a file
    int code;
    std::string err;                  // in standard error
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class ToolLinkTls : public ::testing::TestWithParam<TlsCase> {};

// The test plays the device's side: the TLS peer holds the server identity and the tool gets a
// client folder. In the good cases a command goes out and a reply comes back; in the others the
// tool must give up with code 1 and the expected note.
TEST_P(ToolLinkTls, SendTriesTheDevicesTlsSetUp) {
    const TlsCase& c = GetParam();
    if (openssl_program().empty()) GTEST_SKIP() << "no openssl program";
    TempCwd dir;
    TlsFixture certs(c.passphrase);
    ASSERT_TRUE(certs.ok()) << certs.error();
    TlsPeerOptions o;
    o.identity = certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // The line end is not part of the pass phrase: the case that reads it from this file must
    // still unlock the key. The file is written in every case, but the tool is told of it only
    // when passphrase_file is set.
    write_file("pass.txt", c.passphrase + "\n");
    std::vector<std::string> args{"link", "send", "127.0.0.1", std::to_string(peer.port()),
                                  "--cmd", "hello", "--count", "1", "--wait", "20", "--tls",
                                  c.wrong_ca ? certs.wrong_ca_folder() : certs.client_folder()};
    if (c.passphrase_file) args.insert(args.end(), {"--passphrase-file", "pass.txt"});
    // Started in the background, because the tool waits for a reply that this test has yet to
    // write. Using tool() here would block until the wait ran out.
    Proc send = start("send", args);
    const Bytes cmd = cmd_packet(0, 0x7F000001u, 0x7F000001u, "hello");
    if (c.code == 0) {
        // The command arrived decrypted: the handshake is done; the reply goes back.
        ASSERT_TRUE(peer.wait_out(cmd.size())) << peer.error();
        const std::string got = peer.out();
        EXPECT_EQ(hex(Bytes(got.begin(), got.end())), hex(cmd));
        // Sequence and addresses differ from those of the command sent, so the output below can
        // only describe the reply.
        const Bytes reply = cmd_packet(9, 0x0A000001u, 0x0A000002u, "ok");
        peer.write(std::string(reply.begin(), reply.end()));
    }
    ToolRun r = finish(send);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Checked in the failing cases too, where an error message about the key could most easily
    // repeat it.
    EXPECT_EQ(r.err.find(c.passphrase), std::string::npos) << "the pass phrase is never shown";
    if (c.code == 0) {
        EXPECT_EQ(r.out,
                  "conn 1  cmd  22 bytes  seq 9  remote 10.0.0.1  local 10.0.0.2  payload 2\n"
                  "  0000  f1 f5 ea f5 09 00 16 00  01 00 00 0a 02 00 00 0a  |................|\n"
                  "  0010  00 00 02 00 6f 6b                                 |....ok|\n"
                  "summary: 1 packet (cmd 1, data 0, odns 0, mobile 0), 22 bytes, 1 connection\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolLinkTls,
    ::testing::Values(
        TlsCase{"DefaultPassPhrase", kDefaultPassphrase, false, false, 0, "over TLS"},
        TlsCase{"PassPhraseFromFile", "Lamp-7781-gate", false, true, 0, "over TLS"},
        TlsCase{"KeyLockedWithoutItsPassPhrase", "Lamp-7781-gate", false, false, 1,
                "was refused (--library-log shows why)"},
        TlsCase{"UnknownCa", kDefaultPassphrase, true, false, 1,
                "certificate verify failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- send: everything sent, or said what was not -------------------------------------------

struct DrainCase {
    const char* name;
    bool peer_reads;   // the peer reads everything; else it never reads (4 KiB of buffer)
    // --timeout: a peer that reads ends the run as soon as the queue is empty, so its bound
    // only has to outlast a slow machine; one that never reads waits for it whole.
    const char* timeout;
    int code;
    std::string err;   // the last lines of standard error, after "connected ..."
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class ToolLinkSendDrains : public ::testing::TestWithParam<DrainCase> {};

// With --wait 0 the run still ends only once the queue is empty (or --timeout passes): a
// peer that reads gets every byte; one that never reads leaves bytes the run counts.
TEST_P(ToolLinkSendDrains, ExitsOnceSentOrSaysWhatWasNot) {
    const DrainCase& c = GetParam();
    TempCwd dir;
    const std::size_t kFile = 3473 * 1440 - 60;  // 3473 data packets, the last 1380 bytes
    std::string file(kFile, '\0');
    for (std::size_t i = 0; i < kFile; ++i) file[i] = static_cast<char>(i * 7 + (i >> 9));
    write_file("payload.bin", file);
    RawListener listener(false, c.peer_reads ? 0 : 4096);
    const std::string port = std::to_string(listener.port());
    Proc send = start("send", {"link", "send", "127.0.0.1", port, "--data", "payload.bin", "--wait", "0",
                               "--timeout", c.timeout});
    const int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    std::size_t got = 0;
    if (c.peer_reads) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
    }
    ToolRun r = finish(send);
    ::close(fd);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "summary: 0 packets (cmd 0, data 0, odns 0, mobile 0), 0 bytes, 1 connection\n");
    const std::string head = "nebrix: connected to 127.0.0.1 port " + port + "\n";
    ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    std::string rest = r.err.substr(head.size());
    if (c.peer_reads) {
        EXPECT_EQ(got, kFile + 3473 * 20) << "every packet reached the peer";
        EXPECT_EQ(rest, c.err);
    } else {
        // How much the kernel took before the peer's window closed varies: the count is
        // read from the line and checked against what was submitted.
        ASSERT_EQ(rest.compare(0, c.err.size(), c.err), 0) << rest;
        const long left = std::strtol(rest.c_str() + c.err.size(), nullptr, 10);
        EXPECT_GT(left, 0);
        EXPECT_LT(left, static_cast<long>(kFile + 3473 * 20));
        EXPECT_NE(rest.find(" bytes left unsent after 2 s\n"), std::string::npos) << rest;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolLinkSendDrains,
    ::testing::Values(
        DrainCase{"PeerReadsEverything", true, "25", 0,
                  "nebrix: submitted 3473 data packets (5070520 bytes)\n"},
        DrainCase{"PeerNeverReads", false, "2", 1,
                  "nebrix: submitted 3473 data packets (5070520 bytes)\n"
                  "nebrix: not everything was sent: 0 bytes discarded, "}),
    [](const auto& info) { return std::string(info.param.name); });

// --tls against a peer that speaks no TLS: no "connected", the handshake's failure and its
// reason, exit code 1.
TEST(ToolLinkTlsHandshake, APlainPeerIsAFailedHandshakeWithItsReason) {
    if (openssl_program().empty()) GTEST_SKIP() << "no openssl program";
    TempCwd dir;
    TlsFixture certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    RawListener listener;
    const std::string port = std::to_string(listener.port());
    Proc send = start("send", {"link", "send", "127.0.0.1", port, "--cmd", "hello", "--wait", "0", "--tls",
                               certs.client_folder()});
    const int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    char hello[512];
    EXPECT_GT(::recv(fd, hello, sizeof hello, 0), 0) << "the client's hello";
    const std::string plain = "HTTP/1.0 400 not TLS\r\n\r\n";
    ::send(fd, plain.data(), plain.size(), MSG_NOSIGNAL);
    ToolRun r = finish(send);
    ::close(fd);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "summary: 0 packets (cmd 0, data 0, odns 0, mobile 0), 0 bytes, 1 connection\n");
    EXPECT_EQ(r.err.find("connected"), std::string::npos) << r.err;
    const std::string want = "nebrix: the TLS handshake with 127.0.0.1 port " + port + " failed: ";
    const auto at = r.err.find(want);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string reason = r.err.substr(at + want.size());
    for (char& ch : reason) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(reason.find("ssl"), std::string::npos) << "the reason is the TLS layer's: " << r.err;
}

// ---- usage -----------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // in standard error
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ToolLinkUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ToolLinkUsage, ExitsTwoWithoutOutput) {
    TempCwd dir;
    write_file("empty.bin", "");
    // The large file is written for its one case, to spare the others the time. Its size is one
    // byte over the limit of 14400000. The name is compared as a std::string, because comparing
    // two char pointers would compare addresses.
    if (GetParam().name == std::string("FileTooLarge"))
        write_file("big.bin", std::string(14'400'001, 'b'));
    ::mkdir("certs", 0755);
    // The folder made just above is left empty, so the TLS case gets past the folder itself and
    // fails on the first certificate missing inside it.
    std::vector<std::string> args{"link"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ToolRun r = tool(args);
    EXPECT_EQ(r.code, 2) << r.err;
    // Nothing may go to standard output, not even a summary, so a script reading it never takes a
    // usage error for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

const std::string kPort = "1";  // never reached: every case is refused before any socket

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolLinkUsage,
    ::testing::Values(
        UsageCase{"NoSubcommand", {}, "A subcommand is required"},
        UsageCase{"ListenWithoutPort", {"listen"}, "PORT is required"},
        UsageCase{"PortNegative", {"listen", "-1"}, "PORT"},
        UsageCase{"PortTooLarge", {"echo", "65536"}, "PORT"},
        UsageCase{"CountZero", {"listen", "5000", "--count", "0"}, "--count"},
        UsageCase{"BindNoAddress", {"listen", "5000", "--bind", "localhost"},
                  "--bind localhost: not an IPv4 or IPv6 address"},
        UsageCase{"SendNothing", {"send", "127.0.0.1", kPort}, "give --cmd TEXT or --data FILE"},
        UsageCase{"SendBoth", {"send", "127.0.0.1", kPort, "--cmd", "a", "--data", "f"},
                  "excludes"},
        UsageCase{"HostName", {"send", "localhost", kPort, "--cmd", "a"},
                  "localhost: not an IPv4 or IPv6 address"},
        UsageCase{"CommandTooLong", {"send", "127.0.0.1", kPort, "--cmd", std::string(1441, 'c')},
                  "--cmd: 1441 bytes; a command packet carries at most 1440"},
        UsageCase{"MissingFile", {"send", "127.0.0.1", kPort, "--data", "missing.bin"},
                  "missing.bin: cannot open: No such file or directory"},
        UsageCase{"EmptyFile", {"send", "127.0.0.1", kPort, "--data", "empty.bin"},
                  "empty.bin: empty"},
        UsageCase{"FileTooLarge", {"send", "127.0.0.1", kPort, "--data", "big.bin"},
                  "big.bin: more than 14400000 bytes"},
        UsageCase{"TlsWithoutCertificates", {"send", "127.0.0.1", kPort, "--cmd", "a", "--tls", "certs"},
                  "certs/ca-cert.pem: cannot open"},
        UsageCase{"PassphraseWithoutTls",
                  {"send", "127.0.0.1", kPort, "--cmd", "a", "--passphrase-file", "empty.bin"},
                  "requires --tls"},
        UsageCase{"NegativeWait", {"send", "127.0.0.1", kPort, "--cmd", "a", "--wait", "-1"},
                  "--wait"},
        UsageCase{"NegativeUserTimeout",
                  {"send", "127.0.0.1", kPort, "--cmd", "a", "--user-timeout", "-1"},
                  "--user-timeout"},
        UsageCase{"KeepaliveWithTwoValues", {"listen", "5000", "--keepalive", "1", "1"},
                  "--keepalive"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nbx::test
