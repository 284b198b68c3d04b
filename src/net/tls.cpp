// The TLS client layer over OpenSSL 3: process-wide settings, per-client set-up, the
// handshake and its deadline, the TLS read and send paths of the TCP client, and the
// close_notify of a close. The client's one lock (io_mtx) covers every use of its TLS
// object, since OpenSSL forbids using one connection from two threads at once.
//
// The TLS object reads and writes through a socket BIO of our own: sends never raise
// SIGPIPE (MSG_NOSIGNAL), and it sees every byte taken from the socket, so the read path
// can tell exactly what the socket will not announce again (decrypted bytes, whole
// records OpenSSL read ahead) from what it will (the rest of an incomplete record), and
// that a socket emptied by the last receive has nothing more for now.
#include "net/tls.h"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/tls.h"
#include "net/event.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "net/socket_options.h"
#include "net/tcp_impl.h"

namespace nbx::net {
std::atomic<int> s_ssl_enable{0};
}

using namespace nbx::net;

namespace {

constexpr std::size_t kPathSize = 260;
constexpr std::size_t kFolderMax = 244;  // the longest file name (15) and the terminator fit
constexpr std::size_t kPassphraseMax = 1023;
constexpr int kErrorTextSize = 1024;

// Settings, read by every open on whatever thread opens.
std::mutex s_settings_mu;
char s_ca_file[kPathSize] = "";
char s_cert_file[kPathSize] = "";
char s_key_file[kPathSize] = "";
char s_ssl_passphrase[kPassphraseMax + 1] = "Quorl64739506";
std::atomic<int> s_verify_identity{1};
constexpr int kDefaultHandshakeTimeoutMs = 30000;
std::atomic<int> s_handshake_timeout_ms{kDefaultHandshakeTimeoutMs};

struct Passphrase {
    char text[kPassphraseMax + 1];
    bool asked = false;  // OpenSSL asked for it: the key is encrypted
    ~Passphrase() { OPENSSL_cleanse(text, sizeof text); }
};

// Hands the pass phrase to OpenSSL when it decrypts the key; one that does not fit its
// buffer is refused rather than cut.
int passphrase_cb(char* buf, int size, int, void* userdata) {
    auto* p = static_cast<Passphrase*>(userdata);
    if (!p || size <= 0) return 0;
    p->asked = true;
    std::size_t n = std::strlen(p->text);
    if (n >= static_cast<std::size_t>(size)) return 0;
    std::memcpy(buf, p->text, n);
    return static_cast<int>(n);
}

// The texts of OpenSSL's queued errors, oldest first and joined by "; " (the queue is
// emptied); "" when none is queued. The oldest error's number goes to *first.
std::string queued_errors(unsigned long* first = nullptr) {
    std::string out;
    if (first) *first = 0;
    char text[kErrorTextSize];
    while (unsigned long e = ERR_get_error()) {
        if (first && *first == 0) *first = e;
        ERR_error_string_n(e, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

SSL* ssl_of(net_tcp_client* c) { return static_cast<SSL*>(c->ssl); }

// Before a TLS call, so that its errors are its own. Failures drain the queue as they are
// reported, so it is nearly always empty, and looking costs far less than clearing.
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}


// ---- the socket BIO --------------------------------------------------------------------

constexpr int kEofFlag = BIO_FLAGS_IN_EOF;
constexpr std::size_t kRecordHeader = 5;

// OpenSSL reads ahead (one receive takes what the socket holds, up to its buffer), so a
// whole record may wait inside it after a read. The BIO follows the record framing of
// what it receives, and OpenSSL's message callback counts the record headers it parsed:
// more complete records received than headers parsed means a whole record waits.
struct SocketBio {
    int fd;
    std::uint64_t complete = 0;  // records received whole
    std::uint64_t parsed = 0;    // record headers OpenSSL has parsed
    std::uint64_t receives = 0;  // receives made on the socket
    unsigned char header[kRecordHeader];
    std::size_t header_have = 0;  // bytes of the next record's header received
    std::size_t body_left = 0;    // bytes of the current record's body still to come
    // The last receive took everything the socket held then (it came back short or would
    // have blocked): until the socket announces more, another receive would find nothing.
    std::atomic<bool> drained{false};  // also cleared by a read event without io_mtx

    void received(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (body_left > 0) {
                const std::size_t k = std::min(n, body_left);
                body_left -= k;
                p += k;
                n -= k;
                if (body_left == 0) ++complete;
                continue;
            }
            const std::size_t k = std::min(n, kRecordHeader - header_have);
            std::memcpy(header + header_have, p, k);
            header_have += k;
            p += k;
            n -= k;
            if (header_have == kRecordHeader) {
                header_have = 0;
                body_left = (std::size_t{header[3]} << 8) | header[4];
                if (body_left == 0) ++complete;
            }
        }
    }
    bool holds_record() const { return complete > parsed; }
};

SocketBio* bio_state(BIO* b) { return static_cast<SocketBio*>(BIO_get_data(b)); }

void count_headers(int write_p, int, int content_type, const void*, std::size_t, SSL*,
                   void* arg) {
    if (!write_p && content_type == SSL3_RT_HEADER) ++static_cast<SocketBio*>(arg)->parsed;
}

int bio_write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(bio_state(b)->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
    }
    if (would_block(errno) || errno == EINTR) BIO_set_retry_write(b);
    return 0;
}

int bio_read(BIO* b, char* out, std::size_t len, std::size_t* read_bytes) {
    BIO_clear_retry_flags(b);
    SocketBio* s = bio_state(b);
    ++s->receives;
    ssize_t n = ::recv(s->fd, out, len, 0);
    if (n > 0) {
        s->drained = static_cast<std::size_t>(n) < len;
        s->received(reinterpret_cast<const unsigned char*>(out), static_cast<std::size_t>(n));
        *read_bytes = static_cast<std::size_t>(n);
        return 1;
    }
    if (n == 0) {
        BIO_set_flags(b, kEofFlag);
    } else if (would_block(errno) || errno == EINTR) {
        s->drained = true;
        BIO_set_retry_read(b);
    }
    return 0;
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, kEofFlag) ? 1 : 0;
    case BIO_C_GET_FD:
        if (ptr) *static_cast<int*>(ptr) = bio_state(b)->fd;
        return bio_state(b)->fd;
    default:
        return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO* b) {
    std::unique_ptr<SocketBio> owned(bio_state(b));
    BIO_set_data(b, nullptr);
    return 1;
}

SocketBio* socket_bio_of(net_tcp_client* c) {
    BIO* b = c->ssl ? SSL_get_rbio(ssl_of(c)) : nullptr;
    return b ? bio_state(b) : nullptr;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "nebrix socket");
        if (m) {
            BIO_meth_set_write_ex(m, bio_write);
            BIO_meth_set_read_ex(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

// SSL_set_fd over the socket BIO above: 1, or 0.
int set_socket(SSL* ssl, int fd) {
    BIO_METHOD* m = socket_method();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio) return 0;
    auto state = std::make_unique<SocketBio>();
    state->fd = fd;
    SSL_set_msg_callback(ssl, count_headers);
    SSL_set_msg_callback_arg(ssl, state.get());
    SSL_set_read_ahead(ssl, 1);
    BIO_set_data(bio, state.release());  // freed by bio_destroy
    SSL_set_bio(ssl, bio, bio);  // one reference, owned by ssl from here on
    return 1;
}

void free_objects(SSL* ssl, SSL_CTX* ctx) {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
}

// One set-up step failed and was reported: what OpenSSL still has to say as a plain line.
int init_failed(SSL* ssl, SSL_CTX* ctx) {
    const std::string rest = queued_errors();
    if (!rest.empty()) sdk_log_msg("[ssl_init] %s", rest.c_str());
    free_objects(ssl, ctx);
    return 0;
}

// Why a set-up step failed, from OpenSSL's error queue (emptied): a key that does not
// decrypt is named as a wrong pass phrase, since that is nearly always the cause. A wrong
// phrase does not always end in "bad decrypt": about one time in 256 the garbage it
// decrypts to ends in valid padding and fails later as a malformed key, so an encrypted
// key (phrase_asked) that did not load counts as one too.
std::string setup_reason(const char* file, bool phrase_asked = false) {
    unsigned long first = 0;
    std::string queue = queued_errors(&first);
    bool bad_decrypt = false;
    for (const char* word : {"bad decrypt", "bad password read"})
        if (queue.find(word) != std::string::npos) bad_decrypt = true;
    std::string out = file && file[0] ? std::string(file) + ": " : std::string();
    if (bad_decrypt) out += "wrong pass phrase (" + queue + ")";
    else if (phrase_asked) out += "wrong pass phrase, or a damaged key (" + queue + ")";
    else out += queue.empty() ? "no reason given by OpenSSL" : queue;
    return out;
}

// The end of a handshake the certificate check refused: its reason and the peer, or "".
std::string verify_failure(net_tcp_client* c) {
    long v = SSL_get_verify_result(ssl_of(c));
    if (v == X509_V_OK) return "";
    return std::string("; the certificate of ") + peer_text(c) + " was refused: " +
           X509_verify_cert_error_string(v);
}

// After a read or send that did not move bytes: 0 for "try again", -1 for the end or an
// error (reported unless the peer simply ended the stream).
int classify(net_tcp_client* c, int result, int saved_errno, const char* function,
             const char* call) {
    int err = SSL_get_error(ssl_of(c), result);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        return 0;
    case SSL_ERROR_WANT_WRITE:
        os_note_send_blocked(c->connectfd);
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        return -1;  // the peer closed the TLS connection
    case SSL_ERROR_SYSCALL:
        // Would-block only when the socket said so; otherwise the end of the stream or a
        // socket error, so that the owner's error handling runs instead of "0" for ever.
        if (ERR_peek_error() == 0 && would_block(saved_errno)) return 0;
        if (ERR_peek_error() == 0 && (saved_errno == 0 || result == 0)) {
            note_failure(c, saved_errno);
            return -1;
        }
        break;
    default:
        break;
    }
    unsigned long e = 0;
    const std::string queue = queued_errors(&e);
    const std::string verify = SSL_is_init_finished(ssl_of(c)) ? "" : verify_failure(c);
    const std::string sys = saved_errno ? std::string("; ") + std::strerror(saved_errno) : "";
    NBX_REPORT_IN(function, "[%s:%s] ssl_err=%d, ulErr=%lu, cErrMsg:%s, LastError=%d%s%s",
                  function, call, err, e, queue.c_str(), saved_errno, verify.c_str(),
                  sys.c_str());
    note_failure(c, saved_errno ? saved_errno : EPROTO);
    return -1;
}

// A read or send that moved the handshake on: once it is done, its deadline goes. With
// io_mtx held.
void note_progress(net_tcp_client* c) {
    if (c->handshaking && SSL_is_init_finished(ssl_of(c))) {
        c->handshaking = 0;
        os_set_deadline(c->connectfd, 0);
    }
}

int load_ssl_lib() {
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1
               ? 0
               : -1;
}

}  // namespace

int ssl_init(net_tcp_client* c) {
    if (!c) {
        NBX_REPORT("[ssl_init]::client is null");
        return 0;
    }
    ssl_uninit(c);
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        NBX_REPORT("[ssl_init:SSL_CTX_new] fail!");
        return init_failed(nullptr, nullptr);
    }
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        NBX_REPORT("[ssl_init:SSL_CTX_set_min_proto_version] fail!");
        return init_failed(nullptr, ctx);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    char ca[kPathSize], cert[kPathSize], key[kPathSize];
    Passphrase pass{};
    {
        std::lock_guard lock(s_settings_mu);
        std::memcpy(ca, s_ca_file, sizeof ca);
        std::memcpy(cert, s_cert_file, sizeof cert);
        std::memcpy(key, s_key_file, sizeof key);
        std::memcpy(pass.text, s_ssl_passphrase, sizeof pass.text);
    }
    if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
        NBX_REPORT("[ssl_init:SSL_CTX_load_verify_locations] fail! %s", setup_reason(ca).c_str());
        return init_failed(nullptr, ctx);
    }
    SSL_CTX_set_default_passwd_cb(ctx, passphrase_cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass);
    int r = SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM);
    if (r != 1) {
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        NBX_REPORT("[ssl_init:SSL_CTX_use_certificate_file] fail! iRet=%d. %s", r,
                   setup_reason(cert).c_str());
        return init_failed(nullptr, ctx);
    }
    pass.asked = false;
    r = SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM);
    // The pass phrase is needed only while the key is read; nothing keeps it afterwards.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (r != 1) {
        NBX_REPORT("[ssl_init:SSL_CTX_use_PrivateKey_file] fail! iRet=%d. %s", r,
                   setup_reason(key, pass.asked).c_str());
        return init_failed(nullptr, ctx);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        NBX_REPORT("[ssl_init:SSL_CTX_check_private_key]fail! %s", setup_reason(key).c_str());
        return init_failed(nullptr, ctx);
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        NBX_REPORT("[ssl_init:SSL_new] fail!");
        return init_failed(nullptr, ctx);
    }
    long mode = SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if ((mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER) == 0) {
        NBX_REPORT("[ssl_init:api_SSL_ctrl] fail! iRet=%ld.", mode);
        return init_failed(ssl, ctx);
    }
    if (s_verify_identity.load()) {
        const char* address = c->ip_ver == 1 ? c->remote_ip6 : c->remote_ip;
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address) != 1) {
            NBX_REPORT("[ssl_init:X509_VERIFY_PARAM_set1_ip_asc] fail!");
            return init_failed(ssl, ctx);
        }
    }
    if (set_socket(ssl, c->connectfd) != 1) {
        NBX_REPORT("[ssl_init:SSL_set_fd] fail!");
        return init_failed(ssl, ctx);
    }
    SSL_set_connect_state(ssl);
    IoLock lock(c);
    c->ssl_ctx = ctx;
    c->ssl = ssl;
    c->tls_unread = 0;
    c->handshaking = 0;
    __atomic_store_n(&c->ssl_ready, 1, __ATOMIC_RELEASE);
    return 1;
}

namespace {

// One step of the handshake, with io_mtx held: 1 when it is done or goes on, 0 after a
// report when it failed. A step that could not send asks for the write event, which drives
// the next step: nothing else would, since the peer answers nothing it has not received.
int handshake_step(net_tcp_client* c) {
    ERR_clear_error();
    int r = SSL_connect(ssl_of(c));
    if (r == 1) {
        note_progress(c);
        return 1;
    }
    int err = SSL_get_error(ssl_of(c), r);
    if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
        sdk_log_msg("[ssl_connect:SSL_connect]->SSL_connect xxx! iRet=%d", err);
        const int timeout = s_handshake_timeout_ms.load();
        if (timeout > 0 && !c->handshaking) {
            c->handshaking = 1;
            os_set_deadline(c->connectfd, timeout);
        }
        if (err == SSL_ERROR_WANT_WRITE) os_note_send_blocked(c->connectfd);
        return 1;
    }
    const std::string text = queued_errors();
    NBX_REPORT("[ssl_connect:SSL_connect] iRet=%d, Err:%s%s", err, text.c_str(),
               verify_failure(c).c_str());
    note_failure(c, EPROTO);
    return 0;
}

}  // namespace

int ssl_connect(net_tcp_client* c) {
    if (!c) {
        NBX_REPORT("[ssl_connect]::client is null");
        return 0;
    }
    IoLock lock(c);
    if (!c->ssl) {
        NBX_REPORT("[ssl_connect]::client->ssl is null");
        return 0;
    }
    return handshake_step(c);
}

int ssl_write_event(net_tcp_client* c) {
    IoLock lock(c);
    if (!c->ssl || SSL_is_init_finished(ssl_of(c))) return 1;
    return handshake_step(c);
}

bool ssl_handshake_overdue(net_tcp_client* c) {
    IoLock lock(c);
    if (!c->ssl || !c->handshaking) return false;
    c->handshaking = 0;
    if (SSL_is_init_finished(ssl_of(c))) return false;
    NBX_REPORT_IN("dispath_client", "the TLS handshake with %s did not end within %d ms",
                  peer_text(c).c_str(), s_handshake_timeout_ms.load());
    note_failure(c, ETIMEDOUT);
    return true;
}

void ssl_close_notify(net_tcp_client* c) {
    IoLock lock(c);
    if (!c->ssl || !SSL_is_init_finished(ssl_of(c))) return;
    // Once, without waiting for the peer's reply: the socket goes right after.
    ERR_clear_error();
    SSL_shutdown(ssl_of(c));
    ERR_clear_error();
}

void ssl_uninit(net_tcp_client* c) {
    if (!c) {
        NBX_REPORT("[ssl_uninit]::client is null");
        return;
    }
    IoLock lock(c);
    if (c->handshaking) os_set_deadline(c->connectfd, 0);
    free_objects(ssl_of(c), static_cast<SSL_CTX*>(c->ssl_ctx));
    c->ssl = nullptr;
    c->ssl_ctx = nullptr;
    c->tls_unread = 0;
    c->handshaking = 0;
    __atomic_store_n(&c->ssl_ready, 0, __ATOMIC_RELEASE);
}

int ssl_client_read(net_tcp_client* c, void* buf, int size) {
    if (!c->ssl) return -1;
    if (size <= 0) return -1;
    SSL* ssl = ssl_of(c);
    const bool was_done = SSL_is_init_finished(ssl);
    SocketBio* bio = socket_bio_of(c);
    // Nothing decrypted, no whole record waiting, and a receive since the read event
    // emptied the socket: another one would find nothing, and the socket announces what
    // comes next (that receive renewed its read event).
    if (was_done && bio && bio->drained.load(std::memory_order_relaxed) && SSL_pending(ssl) == 0 &&
        !bio->holds_record()) {
        __atomic_store_n(&c->tls_unread, 0, __ATOMIC_RELAXED);
        return 0;
    }
    const std::uint64_t receives = bio ? bio->receives : 0;
    clear_errors();
    errno = 0;
    int n = SSL_read(ssl, buf, size);
    int saved = errno;
    // As on a plain socket, only a receive renews the socket's read event: bytes served from
    // what OpenSSL holds are announced by the re-read rule instead, once, not by the socket
    // again for every read.
    if (!bio || bio->receives != receives) os_note_recv(c->connectfd);
    __atomic_store_n(&c->tls_unread,
                     n > 0 && (SSL_pending(ssl) > 0 || (bio && bio->holds_record())) ? 1 : 0,
                     __ATOMIC_RELAXED);
    // A handshake finished inside this read: the write event the connection got while it
    // was still going on could not be used, so the owner gets one now.
    if (!was_done && SSL_is_init_finished(ssl)) {
        note_progress(c);
        os_post_socket_event(c->connectfd, FD_WRITE, 0);
    }
    if (n > 0) return n;
    return classify(c, n, saved, "net_tcp_client_read", "SSL_read");
}

int ssl_client_send(net_tcp_client* c, const void* data, int len) {
    if (!c->ssl) return -1;
    if (len == 0) return 0;
    clear_errors();
    errno = 0;
    int n = SSL_write(ssl_of(c), data, len);
    int saved = errno;
    note_progress(c);
    if (n > 0) return n;
    return classify(c, n, saved, "net_tcp_client_send", "SSL_write");
}

// Both run on the dispatcher under the main lock, where the TLS object cannot go (it is
// released under the main lock, and made only for a closed client): the two flags are
// atomic, so no io_mtx is taken for them.
bool ssl_take_unread(net_tcp_client* c) {
    return __atomic_exchange_n(&c->tls_unread, 0, __ATOMIC_RELAXED) != 0;
}

void ssl_read_event(net_tcp_client* c) {
    __atomic_store_n(&c->tls_unread, 0, __ATOMIC_RELAXED);
    if (SocketBio* bio = socket_bio_of(c)) bio->drained.store(false, std::memory_order_relaxed);
}

extern "C" {

NBX_API int sdk_os_set_usr_flag(int flags) {
    if (!(flags & 1)) return -1;
    if (load_ssl_lib() != 0) {
        NBX_REPORT("sdk_os_set_usr_flag::load_ssl_lib fail!");
        return -1;
    }
    s_ssl_enable.store(1);
    return 0;
}

NBX_API int sdk_os_set_cur_path(const char* folder) {
    if (!folder || std::strlen(folder) > kFolderMax) {
        NBX_REPORT("sdk_os_set_cur_path: folder is null or longer than %d characters",
                   static_cast<int>(kFolderMax));
        return -1;
    }
    std::lock_guard lock(s_settings_mu);
    std::snprintf(s_ca_file, sizeof s_ca_file, "%s%s", folder, "ca-cert.pem");
    std::snprintf(s_cert_file, sizeof s_cert_file, "%s%s", folder, "client-cert.pem");
    std::snprintf(s_key_file, sizeof s_key_file, "%s%s", folder, "client-key.pem");
    return 0;
}

NBX_API int sdk_os_set_ssl_passphrase(const char* passphrase) {
    if (!passphrase || std::strlen(passphrase) > kPassphraseMax) {
        NBX_REPORT("sdk_os_set_ssl_passphrase: null or longer than %d characters",
                   static_cast<int>(kPassphraseMax));
        return -1;
    }
    std::lock_guard lock(s_settings_mu);
    OPENSSL_cleanse(s_ssl_passphrase, sizeof s_ssl_passphrase);
    std::memcpy(s_ssl_passphrase, passphrase, std::strlen(passphrase) + 1);
    return 0;
}

NBX_API int sdk_os_set_ssl_verify_identity(int on) {
    s_verify_identity.store(on ? 1 : 0);
    return 0;
}

NBX_API int sdk_os_set_ssl_handshake_timeout(int ms) {
    if (ms < 0) {
        NBX_REPORT("sdk_os_set_ssl_handshake_timeout: %d is negative", ms);
        return -1;
    }
    s_handshake_timeout_ms.store(ms);
    return 0;
}

}  // extern "C"
