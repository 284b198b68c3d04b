// `nebrix link send`: one link that connects (plain or over TLS), submits a command or a file,
// waits until all of it has left the link's queue, and prints the replies.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/log_state.h"
#include "link_session.h"
#include "messages.h"
#include "nebrix/os.h"
#include "nebrix/tls.h"

namespace nebrix_tool::link_tool {

namespace {

// A file goes out as at most this many data packets (about 14 MB), which the link's queue
// holds whole however slow the peer.
constexpr long kMaxDataPackets = 10000;
constexpr std::size_t kMaxData = static_cast<std::size_t>(kMaxDataPackets) * LINK_MAX_PAYLOAD;
constexpr auto kConnectLimit = std::chrono::seconds(10);

bool read_all(const std::string& path, std::vector<char>* out) {
    std::istream* in = &std::cin;
    std::ifstream file;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) {
            message(path + ": cannot open: " + std::strerror(errno));
            return false;
        }
        in = &file;
    }
    char buf[65536];
    while (*in) {
        in->read(buf, sizeof buf);
        out->insert(out->end(), buf, buf + in->gcount());
        if (out->size() > kMaxData) {
            message(fmt("%s: more than %zu bytes; link send takes at most %ld data packets",
                        path.c_str(), kMaxData, kMaxDataPackets));
            return false;
        }
    }
    if (in->bad()) {
        message(path + ": read error");
        return false;
    }
    if (out->empty()) {
        message(path + ": empty; a data packet carries at least one byte");
        return false;
    }
    return true;
}

bool readable(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) message(path + ": cannot open: " + std::strerror(errno));
    return static_cast<bool>(f);
}

// The pass phrase is the file's first line; it is never shown.
bool read_passphrase(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        message(path + ": cannot open: " + std::strerror(errno));
        return false;
    }
    std::getline(f, *out);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

// The TLS settings, taken before the client opens. The exit code, 0 when they are in force.
int set_up_tls(const LinkSendOptions& o) {
    std::string folder = o.tls;
    if (folder.back() != '/') folder += '/';
    for (const char* name : {"ca-cert.pem", "client-cert.pem", "client-key.pem"})
        if (!readable(folder + name)) return kExitUsage;
    std::string pass;
    if (!o.passphrase_file.empty() && !read_passphrase(o.passphrase_file, &pass))
        return kExitUsage;
    if (sdk_os_set_cur_path(folder.c_str()) != 0) {
        message("--tls " + o.tls +
                ": the folder's name is too long (at most 244 characters with its final '/')");
        return kExitUsage;
    }
    if (!o.passphrase_file.empty() && sdk_os_set_ssl_passphrase(pass.c_str()) != 0) {
        message(o.passphrase_file + ": the pass phrase is too long (at most 1023 characters)");
        return kExitUsage;
    }
    if (sdk_os_set_usr_flag(1) != 0) {
        message("TLS cannot be switched on: OpenSSL did not initialise");
        return kExitInvalid;
    }
    return kExitOk;
}

constexpr const char* kTlsHint =
    ": the TLS handshake may have failed (--library-log shows the library's reports)";

// The library's last report while it is set, for the reason a TLS handshake failed: the
// reports carry OpenSSL's reason, and the tool says it without --library-log.
class LastReport {
public:
    LastReport() { nbx::log::set_line_tap(&LastReport::tap, this); }
    ~LastReport() { nbx::log::set_line_tap(nullptr, nullptr); }
    LastReport(const LastReport&) = delete;
    LastReport& operator=(const LastReport&) = delete;
    // OpenSSL's own reason when a report carried one, else the last report about TLS.
    std::string text() {
        std::lock_guard lock(mu_);
        return openssl_.empty() ? last_ : openssl_;
    }

private:
    static void tap(void* ctx, int, const char* line, std::size_t len) {
        std::string l(line, len);
        if (l.find("[ERR] ") == std::string::npos) return;
        // The report's text follows "line: N ".
        auto at = l.find(", line: ");
        if (at != std::string::npos) at = l.find(' ', at + 8);
        std::string text = at == std::string::npos ? l : l.substr(at + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // Only what concerns TLS: the connection's end is reported after the reason.
        if (text.find("SSL") == std::string::npos && text.find("ssl") == std::string::npos &&
            text.find("certificate") == std::string::npos && text.find("TLS") == std::string::npos)
            return;
        auto* self = static_cast<LastReport*>(ctx);
        std::lock_guard lock(self->mu_);
        if (text.find("error:") != std::string::npos) self->openssl_ = text;
        self->last_ = std::move(text);
    }
    std::mutex mu_;
    std::string last_, openssl_;
};

// Why a connect failed, as the library kept it: ": connection refused", or "".
std::string connect_reason(net_tcp_client* client) {
    const int err = net_tcp_client_get_error(client);
    if (err <= 0) return "";
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return ": " + text;
}

}  // namespace

int send(const LinkSendOptions& o) {
    set_liveness(o.keepalive, o.user_timeout);
    Family family;
    if (!family_of(o.host, &family)) {
        message(o.host + ": not an IPv4 or IPv6 address");
        return kExitUsage;
    }
    std::vector<char> file;
    if (o.has_cmd) {
        if (o.cmd.size() > LINK_MAX_PAYLOAD) {
            message(fmt("--cmd: %zu bytes; a command packet carries at most %d", o.cmd.size(),
                        LINK_MAX_PAYLOAD));
            return kExitUsage;
        }
    } else if (!read_all(o.data, &file)) {
        return kExitUsage;
    }

    catch_signals();
    LastReport report;
    if (!start_runtime()) return kExitInvalid;
    Session s(Role::send, o.json, o.count);
    auto finish = [&](int rc) {
        s.close_all();
        sdk_os_cleanup();
        return rc;
    };
    if (!o.tls.empty())
        if (int rc = set_up_tls(o)) return finish(rc);

    net_tcp_client* client = nullptr;
    Conn* c = s.add_link(&client, family);
    if (!c) return finish(kExitInvalid);
    const std::string where = fmt("%s port %d", o.host.c_str(), o.port);
    net_tcp_client_bind_connect(client, &Session::on_connect, &s);
    if (!net_tcp_client_set_remote(client, o.host.c_str(), static_cast<unsigned short>(o.port))) {
        message(o.host + ": the library refused the address");
        return finish(kExitUsage);
    }
    if (!net_tcp_client_open(client, NBX_INVALID_SOCKET)) {
        message("cannot connect to " + where +
                (o.tls.empty() ? std::string()
                               : ": the TLS set-up in " + o.tls +
                                     " was refused (--library-log shows why)"));
        return finish(kExitInvalid);
    }
    // A connect that fails tells nobody: its client is simply closed again.
    bool up = false;
    for (const auto end = Clock::now() + kConnectLimit; !g_stop && Clock::now() < end;) {
        {
            std::unique_lock lock(s.mu);
            up = s.connected;
            if (up || c->closed) break;
            s.cv.wait_for(lock, kPoll);
            up = s.connected;
            if (up) break;
        }
        if (net_tcp_client_get_status(client) == NET_TCP_CLIENT_CLOSED) break;
    }
    if (!up) {
        message(g_stop ? std::string("interrupted while connecting")
                       : "no connection to " + where + connect_reason(client));
        return finish(kExitInvalid);
    }
    // Over TLS the connection is up once the handshake is: shown by the first bytes leaving.
    if (o.tls.empty()) message("connected to " + where);

    int r;
    long packets;
    long bytes;
    if (o.has_cmd) {
        r = net_link_send_command(c->link, o.cmd.data(), static_cast<int>(o.cmd.size()));
        packets = 1;
        bytes = kHead + static_cast<long>(o.cmd.size());
    } else {
        r = net_link_send_data(c->link, file.data(), static_cast<int>(file.size()));
        packets = static_cast<long>((file.size() + LINK_MAX_PAYLOAD - 1) / LINK_MAX_PAYLOAD);
        bytes = static_cast<long>(file.size()) + packets * kHead;
    }
    // A refused submission (the connection failed on the way) ends the run, with what
    // came back before it.
    bool refused = r < 0;
    bool unsent = false;
    if (refused) {
        const std::string why = o.tls.empty() ? std::string() : report.text();
        if (!why.empty())
            message("the TLS handshake with " + where + " failed: " + why);
        else
            message("the link could not send to " + where + (o.tls.empty() ? "" : kTlsHint));
    } else {
        // Queued bytes leave as the peer takes them (over TLS, once the handshake is done):
        // the run waits for the last of them, or for the end of the connection.
        wait_for(s, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout)),
                 [&] { return c->closed || net_link_get_queued(c->link) == 0; });
        const long long queued = net_link_get_queued(c->link);
        const long long discarded = net_link_get_discarded(c->link);
        bool closed_now;
        {
            std::lock_guard lock(s.mu);
            closed_now = c->closed;
        }
        // Over TLS no byte leaves before the handshake is done.
        const long long went = bytes - queued - discarded;
        if (!o.tls.empty() && went <= 0) {
            const std::string why = report.text();
            message("the TLS handshake with " + where +
                    (closed_now || queued == 0 ? " failed" : fmt(" did not finish in %g s", o.timeout)) +
                    (why.empty() ? std::string() : ": " + why));
            refused = true;
        } else {
            if (!o.tls.empty()) message("connected to " + where + " over TLS");
            message(fmt("submitted %ld %s packet%s (%ld bytes)", packets,
                        o.has_cmd ? "command" : "data", packets == 1 ? "" : "s", bytes));
            if (queued > 0 || discarded > 0) {
                message(fmt("not everything was sent: %lld bytes discarded, %lld bytes left unsent%s",
                            discarded, queued,
                            closed_now ? " (the connection ended)" : fmt(" after %g s", o.timeout).c_str()));
                unsent = true;
            }
        }
    }
    if (!refused && !unsent) {
        wait_for(s,
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.wait)),
                 [&] { return c->closed || s.limit_reached(); });
    }
    Counts got;
    bool closed;
    {
        std::lock_guard lock(s.mu);
        got = s.counts;
        closed = c->closed;
    }
    finish(kExitOk);
    print_summary(got, 1, o.json, Role::send);
    int rc = refused || unsent ? kExitInvalid : kExitOk;
    if (!refused && !o.tls.empty() && closed && got.packets == 0) {
        message(std::string("the connection ended before any reply") + kTlsHint);
        rc = kExitInvalid;
    }
    if (s.limit() > 0 && got.packets < s.limit()) {
        message(fmt("%ld of %ld replies came", got.packets, s.limit()));
        rc = kExitInvalid;
    }
    return rc;
}

}  // namespace nebrix_tool::link_tool
