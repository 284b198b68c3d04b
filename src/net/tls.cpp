// The TLS client layer over OpenSSL 3: process-wide settings, per-client set-up, the
// handshake, and the TLS read and send paths of the TCP client. One lock per client
// (ssl_write_mtx) covers every use of its TLS object, since OpenSSL forbids using one
// connection from two threads at once; ssl_read_mtx stays in the record for its layout.
// The TLS object writes through a socket BIO of our own that sends with MSG_NOSIGNAL.
#include "net/tls.h"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/tls.h"
#include "net/event.h"
#include "net/poller.h"
#include "net/runtime.h"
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

struct Passphrase {
    char text[kPassphraseMax + 1];
    ~Passphrase() { OPENSSL_cleanse(text, sizeof text); }
};

// Hands the pass phrase to OpenSSL when it decrypts the key; one that does not fit its
// buffer is refused rather than cut.
int passphrase_cb(char* buf, int size, int, void* userdata) {
    const auto* p = static_cast<const Passphrase*>(userdata);
    if (!p || size <= 0) return 0;
    std::size_t n = std::strlen(p->text);
    if (n >= static_cast<std::size_t>(size)) return 0;
    std::memcpy(buf, p->text, n);
    return static_cast<int>(n);
}

// The text of OpenSSL's oldest queued error, "" when none is queued.
unsigned long error_text(char (&out)[kErrorTextSize]) {
    unsigned long e = ERR_get_error();
    out[0] = '\0';
    if (e != 0) ERR_error_string_n(e, out, sizeof out);
    return e;
}

SSL* ssl_of(net_tcp_client* c) { return static_cast<SSL*>(c->ssl); }
sdk_mutex* tls_lock(net_tcp_client* c) { return &c->ssl_write_mtx; }

struct TlsLock {
    explicit TlsLock(net_tcp_client* c) : c_(c) { sdk_mutex_lock(tls_lock(c_)); }
    ~TlsLock() { sdk_mutex_unlock(tls_lock(c_)); }
    TlsLock(const TlsLock&) = delete;
    TlsLock& operator=(const TlsLock&) = delete;
    net_tcp_client* c_;
};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The socket under a TLS object: the system's socket BIO, but with sends that never raise
// SIGPIPE (MSG_NOSIGNAL), so no TLS call needs the signal mask changed around it.
constexpr int kEofFlag = BIO_FLAGS_IN_EOF;

int bio_fd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bio_write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(bio_fd(b), data, len, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
    }
    if (would_block(errno) || errno == EINTR) BIO_set_retry_write(b);
    return 0;
}

int bio_read(BIO* b, char* buf, std::size_t len, std::size_t* read_bytes) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(bio_fd(b), buf, len, 0);
    if (n > 0) {
        *read_bytes = static_cast<std::size_t>(n);
        return 1;
    }
    if (n == 0)
        BIO_set_flags(b, kEofFlag);
    else if (would_block(errno) || errno == EINTR)
        BIO_set_retry_read(b);
    return 0;
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, kEofFlag) ? 1 : 0;
    case BIO_C_GET_FD:
        if (ptr) *static_cast<int*>(ptr) = bio_fd(b);
        return bio_fd(b);
    default:
        return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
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
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);  // one reference, owned by ssl from here on
    return 1;
}

void free_objects(SSL* ssl, SSL_CTX* ctx) {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
}

// One set-up step failed: its report, then OpenSSL's own reason as a plain line.
int init_failed(SSL* ssl, SSL_CTX* ctx) {
    char text[kErrorTextSize];
    if (error_text(text) != 0) sdk_log_msg("[ssl_init] %s", text);
    ERR_clear_error();
    free_objects(ssl, ctx);
    return 0;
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
        if (ERR_peek_error() == 0 && (saved_errno == 0 || result == 0)) return -1;
        break;
    default:
        break;
    }
    char text[kErrorTextSize];
    unsigned long e = error_text(text);
    NBX_REPORT_IN(function, "[%s:%s] ssl_err=%d, ulErr=%lu, cErrMsg:%s, LastError=%d", function,
                  call, err, e, text, saved_errno);
    ERR_clear_error();
    return -1;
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
        NBX_REPORT("[ssl_init:SSL_CTX_load_verify_locations] fail!");
        return init_failed(nullptr, ctx);
    }
    SSL_CTX_set_default_passwd_cb(ctx, passphrase_cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass);
    int r = SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM);
    if (r != 1) {
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        NBX_REPORT("[ssl_init:SSL_CTX_use_certificate_file] fail! iRet=%d.", r);
        return init_failed(nullptr, ctx);
    }
    r = SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM);
    // The pass phrase is needed only while the key is read; nothing keeps it afterwards.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (r != 1) {
        NBX_REPORT("[ssl_init:SSL_CTX_use_PrivateKey_file] fail! iRet=%d.", r);
        return init_failed(nullptr, ctx);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        NBX_REPORT("[ssl_init:SSL_CTX_check_private_key]fail!");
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
    TlsLock lock(c);
    c->ssl_ctx = ctx;
    c->ssl = ssl;
    __atomic_store_n(&c->ssl_ready, 1, __ATOMIC_RELEASE);
    return 1;
}

int ssl_connect(net_tcp_client* c) {
    if (!c) {
        NBX_REPORT("[ssl_connect]::client is null");
        return 0;
    }
    TlsLock lock(c);
    if (!c->ssl) {
        NBX_REPORT("[ssl_connect]::client->ssl is null");
        return 0;
    }
    ERR_clear_error();
    int r = SSL_connect(ssl_of(c));
    if (r == 1) return 1;
    int err = SSL_get_error(ssl_of(c), r);
    if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
        sdk_log_msg("[ssl_connect:SSL_connect]->SSL_connect xxx! iRet=%d", err);
        return 1;
    }
    char text[kErrorTextSize];
    error_text(text);
    NBX_REPORT("[ssl_connect:SSL_connect] iRet=%d, Err:%s", err, text);
    ERR_clear_error();
    return 0;
}

void ssl_uninit(net_tcp_client* c) {
    if (!c) {
        NBX_REPORT("[ssl_uninit]::client is null");
        return;
    }
    TlsLock lock(c);
    free_objects(ssl_of(c), static_cast<SSL_CTX*>(c->ssl_ctx));
    c->ssl = nullptr;
    c->ssl_ctx = nullptr;
    __atomic_store_n(&c->ssl_ready, 0, __ATOMIC_RELEASE);
}

int ssl_client_read(net_tcp_client* c, void* buf, int size) {
    TlsLock lock(c);
    if (!c->ssl) return -1;
    if (size <= 0) return -1;
    ERR_clear_error();
    const bool was_done = SSL_is_init_finished(ssl_of(c));
    errno = 0;
    int n = SSL_read(ssl_of(c), buf, size);
    int saved = errno;
    ++c->ssl_reads;
    os_note_recv(c->connectfd);
    // A handshake finished inside this read: the write event the connection got while it
    // was still going on could not be used, so the owner gets one now.
    if (!was_done && SSL_is_init_finished(ssl_of(c)))
        os_post_socket_event(c->connectfd, FD_WRITE, 0);
    if (n > 0) return n;
    return classify(c, n, saved, "net_tcp_client_read", "SSL_read");
}

int ssl_client_send(net_tcp_client* c, const void* data, int len) {
    TlsLock lock(c);
    if (!c->ssl) return -1;
    if (len == 0) return 0;
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_of(c), data, len);
    int saved = errno;
    if (n > 0) return n;
    return classify(c, n, saved, "net_tcp_client_send", "SSL_write");
}

bool ssl_has_pending(net_tcp_client* c) {
    TlsLock lock(c);
    return c->ssl && (SSL_pending(ssl_of(c)) > 0 || SSL_has_pending(ssl_of(c)) == 1);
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

}  // extern "C"
