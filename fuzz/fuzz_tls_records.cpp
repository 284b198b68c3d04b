// A link's TLS client reading from a TLS server that this process runs over loopback, the
// server's records cut into fuzzed fragments and, now and then, one byte of them changed.
// The certificates are made once, with the openssl tool, in a temporary folder. The client's
// sends (its handshake and its replies) take a fuzzed number of bytes per call.
//
// Input: byte 0 flags (1: change one byte after the handshake, 2: close_notify before the
// end, 4: the parse callback replies with a command), bytes 1-2 where the
// change comes (counted from the handshake's end), byte 3 the change (xor, never 0), then
// three programs, each a count byte n (mod 32) and n bytes: the fragment sizes, the record
// sizes, the byte counts of the client's sends (0: would block); the rest is the plaintext.
//
// Checked: the handshake completes; every packet the link delivers lies in the plaintext,
// after the one before; the end of the connection is noticed within a bound, also after a
// changed byte (which must end the connection before the plaintext is all delivered, and
// with an error the client reports); the client's receives stay within a bound per byte
// received (no spin).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/link.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tls.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);

std::atomic<int> g_fd{-1};           // the client's socket, while an input runs
std::atomic<uint16_t> g_port{0};     // the server's port: a connect to it names g_fd
std::atomic<int64_t> g_recv_calls{0};
std::mutex g_send_mu;
std::vector<uint8_t> g_send_counts;
size_t g_send_next = 0;
int g_blocked_in_row = 0;

template <typename F>
F real(const char* name) {
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) __builtin_trap();
    F f;
    std::memcpy(&f, &p, sizeof f);
    return f;
}

}  // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static auto next = real<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
    if (addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in) &&
        ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port) == g_port.load() && g_fd.load() == -2) {
        g_fd = fd;
        // The fuzzed small sends would otherwise wait for delayed acknowledgements.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return next(fd, addr, len);
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, int)>("send");
    if (fd != g_fd.load() || len == 0) return next(fd, buf, len, flags);
    size_t n = len;
    {
        std::lock_guard lock(g_send_mu);
        if (!g_send_counts.empty() && g_send_next < 96) {
            const uint8_t b = g_send_counts[g_send_next++ % g_send_counts.size()];
            if (b == 0 && g_blocked_in_row < 2) {
                ++g_blocked_in_row;
                errno = EAGAIN;
                return -1;
            }
            g_blocked_in_row = 0;
            n = std::min(len, b & 0x80 ? static_cast<size_t>(b & 0x7F) * 32 + 1 : std::max<size_t>(b, 1));
        }
    }
    return next(fd, buf, n, flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static auto next = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    if (fd == g_fd.load()) ++g_recv_calls;
    return next(fd, buf, len, flags);
}

namespace {

std::string g_dir;
SSL_CTX* g_server_ctx = nullptr;
int g_listener = -1;

struct Run {
    net_link* link = nullptr;
    std::string plain;
    bool reply = false;
    int64_t last_end = 0;
    std::string last_packet;
    bool have_last = false;
    int64_t delivered_end = 0;  // how far into the plaintext the packets reached
    std::atomic<bool> dying{false};
    std::mutex end_mu;
    std::condition_variable end_cv;
    bool disconnected = false;
};
Run* g_run = nullptr;

int32_t on_parse(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
    auto* r = static_cast<Run*>(udata);
    if (r != g_run || link != r->link || r->dying.load()) __builtin_trap();
    if (len <= 0 || kind != nbx::link::packet_kind(data, len)) __builtin_trap();
    const std::string pkt(data, static_cast<size_t>(len));
    if (!(r->have_last && pkt == r->last_packet)) {
        const size_t at = r->plain.find(pkt, static_cast<size_t>(r->last_end));
        if (at == std::string::npos) __builtin_trap();  // bytes the server never sent
        r->last_end = static_cast<int64_t>(at) + len;
        r->last_packet = pkt;
        r->have_last = true;
    }
    if (r->reply) net_link_send_command(link, data, std::min<int32_t>(len, 64));
    return 0;
}

int32_t on_disconnect(net_link* link, void* udata) {
    auto* r = static_cast<Run*>(udata);
    if (r != g_run || link != r->link || r->dying.load()) __builtin_trap();
    std::lock_guard lock(r->end_mu);
    r->disconnected = true;
    r->end_cv.notify_all();
    return 0;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool write_text(const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

void make_certs() {
    char tmpl[] = "/tmp/nebrix-fuzz-tls-XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    g_dir = tmpl;
    const std::string d = g_dir + "/";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (!sh("openssl req -x509 " + ec + " -keyout " + d + "ca-key.pem -out " + d +
            "ca-cert.pem -days 2 -subj /CN=fuzz-ca") ||
        !sh("openssl req " + ec + " -keyout " + d + "server-key.pem -out " + d +
            "server.csr -subj /CN=127.0.0.1") ||
        !write_text(d + "ext.cnf", "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                                   "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n") ||
        !sh("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca-cert.pem -CAkey " + d +
            "ca-key.pem -CAcreateserial -days 2 -extfile " + d + "ext.cnf -out " + d + "server-cert.pem") ||
        !sh("openssl req " + ec + " -keyout " + d + "client-key.pem -out " + d +
            "client.csr -subj /CN=fuzz-client") ||
        !sh("openssl x509 -req -in " + d + "client.csr -CA " + d + "ca-cert.pem -CAkey " + d +
            "ca-key.pem -CAcreateserial -days 2 -out " + d + "client-cert.pem"))
        __builtin_trap();
    for (SSL_CTX** ctx : {&g_server_ctx}) {
        *ctx = SSL_CTX_new(TLS_server_method());
        if (!*ctx || SSL_CTX_use_certificate_file(*ctx, (d + "server-cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(*ctx, (d + "server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            __builtin_trap();
        SSL_CTX_set_session_cache_mode(*ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(*ctx, 0);
    }
}

void remove_certs() {
    if (!g_dir.empty()) sh("rm -rf '" + g_dir + "'");
}

struct Server {
    int fd = -1;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // what the client sent, for the server's SSL
    BIO* out = nullptr;  // what the server's SSL wrote, for the wire
    std::vector<uint8_t> frags;
    size_t next_frag = 0;
    bool corrupt = false;
    int64_t corrupt_at = 0;
    uint8_t corrupt_xor = 1;
    int64_t after_handshake = -1;  // wire bytes sent since the handshake, -1 before its end
    int64_t wire_bytes = 0;
    int64_t record_bytes = 0;  // after the handshake, up to the end of the last data record
    bool corrupted = false;
    bool dead = false;  // the client closed its end

    // Takes what the client sent; feeds the SSL only while feeding matters.
    void pump_in(int timeout_ms, bool feed) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                if (feed) BIO_write(in, buf, static_cast<int>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) dead = true;
            return;
        }
    }

    // Writes what the SSL produced, in the fuzzed fragments, changing the chosen byte.
    void pump_out(Clock::time_point deadline) {
        char buf[20000];
        for (;;) {
            int pending = static_cast<int>(BIO_ctrl_pending(out));
            if (pending <= 0) return;
            int take = pending;
            if (!frags.empty() && next_frag < 64) {  // then whole: one-byte writes cost time
                const uint8_t b = frags[next_frag++ % frags.size()];
                take = std::min(pending, b & 0x80 ? (b & 0x7F) * 64 + 1 : std::max<int>(b, 1));
            }
            take = std::min<int>(take, sizeof buf);
            const int n = BIO_read(out, buf, take);
            if (n <= 0) return;
            if (corrupt && after_handshake >= 0 && !corrupted && corrupt_at < after_handshake + n) {
                buf[corrupt_at - after_handshake] ^= static_cast<char>(corrupt_xor);
                corrupted = true;
            }
            int off = 0;
            while (off < n && !dead) {
                if (Clock::now() > deadline) __builtin_trap();  // the client stopped reading
                ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w > 0) {
                    off += static_cast<int>(w);
                    continue;
                }
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    dead = true;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 5);
                pump_in(0, false);
            }
            wire_bytes += n;
            if (after_handshake >= 0) after_handshake += n;
        }
    }
};

std::vector<uint8_t> program(const uint8_t* data, size_t size, size_t& at, bool& ok) {
    if (!ok || at >= size) {
        ok = false;
        return {};
    }
    const size_t n = data[at++] % 32;
    if (size - at < n) {
        ok = false;
        return {};
    }
    std::vector<uint8_t> v(data + at, data + at + n);
    at += n;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    make_certs();
    std::atexit(remove_certs);
    if (sdk_os_startup(0, 0) < 0) __builtin_trap();
    if (sdk_os_set_usr_flag(1) != 0 || sdk_os_set_cur_path((g_dir + "/").c_str()) != 0) __builtin_trap();
    sdk_os_set_ssl_handshake_timeout(3000);
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_listener, 16) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        __builtin_trap();
    g_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t at = 4;
    bool ok = true;
    Server s;
    s.frags = program(data, size, at, ok);
    std::vector<uint8_t> records = program(data, size, at, ok);
    std::vector<uint8_t> sends = program(data, size, at, ok);
    if (!ok || size - at > 32768) return 0;
    const uint8_t flags = data[0];
    s.corrupt = flags & 1;
    s.corrupt_at = data[1] | data[2] << 8;
    s.corrupt_xor = data[3] ? data[3] : 0x40;

    Run r;
    r.plain.assign(reinterpret_cast<const char*>(data + at), size - at);
    r.reply = flags & 4;
    {
        std::lock_guard lock(g_send_mu);
        g_send_counts = sends;
        g_send_next = 0;
        g_blocked_in_row = 0;
    }
    g_recv_calls = 0;
    g_run = &r;
    g_fd = -2;  // the next connect to the server names the client's socket

    r.link = net_link_create();
    net_tcp_client* client = net_tcp_client_create();
    if (!r.link || !client) __builtin_trap();
    net_link_set_udata(r.link, &r);
    net_tcp_client_set_remote(client, "127.0.0.1", g_port.load());
    if (net_link_set_core(r.link, client) != 0) __builtin_trap();
    net_link_bind_parase_protocol(r.link, &on_parse);
    net_link_bind_disconnect(r.link, &on_disconnect);
    if (net_tcp_client_open(client, NBX_INVALID_SOCKET) != 1) __builtin_trap();

    const auto deadline = Clock::now() + kBound;
    pollfd lp{g_listener, POLLIN, 0};
    if (poll(&lp, 1, 5000) != 1) __builtin_trap();
    s.fd = accept(g_listener, nullptr, nullptr);
    if (s.fd < 0) __builtin_trap();
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    s.ssl = SSL_new(g_server_ctx);
    s.in = BIO_new(BIO_s_mem());
    s.out = BIO_new(BIO_s_mem());
    SSL_set_bio(s.ssl, s.in, s.out);
    SSL_set_accept_state(s.ssl);

    // The handshake, whole; its bytes are fragmented but never changed.
    for (;;) {
        if (Clock::now() > deadline) __builtin_trap();  // the client's handshake stalled
        const int h = SSL_do_handshake(s.ssl);
        s.pump_out(deadline);
        if (h == 1) break;
        if (SSL_get_error(s.ssl, h) != SSL_ERROR_WANT_READ || s.dead) __builtin_trap();
        s.pump_in(20, true);
    }
    s.after_handshake = 0;

    // The plaintext in records of the fuzzed sizes.
    size_t off = 0, next_record = 0;
    while (off < r.plain.size() && !s.dead) {
        size_t n = r.plain.size() - off;
        if (!records.empty() && next_record < 64) {
            const uint8_t b = records[next_record++ % records.size()];
            n = std::min(n, b & 0x80 ? static_cast<size_t>(b & 0x7F) * 128 + 1 : std::max<size_t>(b, 1));
        }
        if (SSL_write(s.ssl, r.plain.data() + off, static_cast<int>(n)) != static_cast<int>(n)) __builtin_trap();
        off += n;
        s.pump_out(deadline);
        s.pump_in(0, false);
    }
    s.record_bytes = s.after_handshake;
    if (flags & 2) {
        SSL_shutdown(s.ssl);
        s.pump_out(deadline);
    }
    const int64_t wire = s.wire_bytes;
    shutdown(s.fd, SHUT_WR);

    // The client must notice the end (or the changed byte), and go.
    {
        std::unique_lock lock(r.end_mu);
        while (!r.disconnected) {
            lock.unlock();
            s.pump_in(5, false);
            lock.lock();
            if (Clock::now() > deadline) __builtin_trap();
        }
    }
    if (s.corrupted && r.last_end >= static_cast<int64_t>(r.plain.size()) && !r.plain.empty()) {
        // Everything arrived although a byte changed: only a change outside the records'
        // protected parts (the close_notify alert) may go unnoticed so.
        if (!(flags & 2)) __builtin_trap();
    }
    // A changed byte inside a record ends the connection as a failure the client reports.
    if (s.corrupted && s.corrupt_at < s.record_bytes && net_tcp_client_get_error(client) == 0) __builtin_trap();
    // No spin: a read event reads at least once; the client cannot need many per byte.
    if (g_recv_calls.load() > 4 * wire + 256) __builtin_trap();
    g_fd = -1;
    r.dying = true;
    net_link_destroy(r.link);
    SSL_free(s.ssl);
    close(s.fd);
    g_run = nullptr;
    return 0;
}
