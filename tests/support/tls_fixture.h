// Certificates made afresh for each run with the openssl command-line tool, in a temporary
// folder laid out as TLS clients of the library want it, and `openssl s_server` as the TLS
// peer on a loopback port. Nothing here depends on the test framework, so benchmarks use
// it too.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nbx::test {

inline constexpr const char* kDefaultPassphrase = "Quorl64739506";

// The openssl program found on PATH, or "" when there is none.
std::string openssl_program();

// Runs a program (a path, no shell) with extra "NAME=value" environment entries; its
// standard output and error go to *output. Killed after timeout_ms. Returns the exit
// status, or -1 when it could not be started, was killed or timed out.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::string* output, int timeout_ms = 20000);

struct ServerIdentity {
    std::string cert;  // PEM certificate (the leaf only)
    std::string key;   // PEM private key, not encrypted
};

// A CA and a second, unrelated CA; server certificates signed by the CA; a client
// certificate signed by the CA whose key is encrypted under the pass phrase. Client folders
// hold "ca-cert.pem", "client-cert.pem" and "client-key.pem" and end with '/'.
class TlsFixture {
public:
    explicit TlsFixture(std::string passphrase = kDefaultPassphrase);
    ~TlsFixture();
    TlsFixture(const TlsFixture&) = delete;
    TlsFixture& operator=(const TlsFixture&) = delete;

    bool ok() const { return error_.empty(); }
    // What went wrong while making the files (the failing command and its output).
    const std::string& error() const { return error_; }
    const std::string& root() const { return root_; }
    const std::string& passphrase() const { return passphrase_; }

    // The CA, the client's certificate and its key under the pass phrase.
    std::string client_folder() const { return root_ + "/client/"; }
    // The same client certificate and key, with the other CA's certificate as ca-cert.pem.
    std::string wrong_ca_folder() const { return root_ + "/client-wrong-ca/"; }
    // The same, with the key encrypted under another pass phrase.
    std::string wrong_pass_folder() const { return root_ + "/client-wrong-pass/"; }
    // The same again, with the key encrypted so that decrypting it under the pass phrase
    // happens to end in valid padding: the wrong phrase fails as a malformed key, not as
    // "bad decrypt" (a wrong phrase does that about one time in 256). Made on the first
    // call (it takes a few hundred tries); "" when that failed (see error()).
    std::string wrong_pass_looks_right_folder() const;

    std::string ca_cert() const { return root_ + "/ca/ca-cert.pem"; }
    std::string other_ca_cert() const { return root_ + "/other-ca/ca-cert.pem"; }

    // Names 127.0.0.1, ::1 and localhost; valid now.
    ServerIdentity server() const { return identity("server-cert.pem"); }
    // Names only 10.9.8.7 (never contacted: it only has to differ from loopback).
    ServerIdentity other_address() const { return identity("other-address-cert.pem"); }
    // Names loopback, valid from 2020-01-01 to 2020-01-02 only.
    ServerIdentity expired() const { return identity("expired-cert.pem"); }
    // Names loopback, signed by the other CA.
    ServerIdentity other_ca_server() const { return identity("other-ca-server-cert.pem"); }
    // Names loopback, signed by its own key.
    ServerIdentity self_signed() const { return identity("self-signed-cert.pem"); }

private:
    ServerIdentity identity(const char* cert) const {
        return {root_ + "/server/" + cert, root_ + "/server/server-key.pem"};
    }
    bool make();
    bool make_wrong_pass_looks_right() const;
    bool openssl(std::vector<std::string> args, const std::vector<std::string>& env = {});

    std::string passphrase_;
    std::string root_;
    std::string program_;
    mutable std::string error_;
    mutable int looks_right_made_ = 0;  // 1 made, -1 failed
};

struct TlsPeerOptions {
    ServerIdentity identity;
    // Not empty: the peer requires a client certificate that verifies against this CA file.
    std::string client_ca;
    bool ipv6 = false;  // listens on ::1 instead of 127.0.0.1
    int naccept = 1;    // ends by itself after that many connections
    // False: s_server also prints its own account of each connection on standard output
    // ("DONE" for a peer's close_notify, "ERROR" for a connection that just ended).
    bool quiet = true;
    // More s_server options, e.g. {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}.
    std::vector<std::string> extra;
};

// `openssl s_server -quiet` on a free loopback port. What is written to its standard input
// goes to the connected client; what the client sends appears on its standard output, which
// a thread of this object collects. Standard input is fed by the same thread, so writing
// never blocks the caller. The process is killed when this object goes, and also when the
// thread that started it ends (so a crashed test leaves no server behind).
class TlsPeer {
public:
    explicit TlsPeer(const TlsPeerOptions& options);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // Listening (the port is known) and nothing failed on the way.
    bool ok() const { return port_ != 0; }
    std::string error() const;
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Queued for its standard input.
    void write(const std::string& data);
    // Bytes queued for its standard input and not yet taken by it.
    std::size_t unwritten() const;
    // Everything it printed on standard output so far (what its client sent).
    std::string out() const;
    std::size_t out_size() const;
    std::string err() const;
    // While paused its standard output is not read: once the pipe is full it stops reading
    // from its client, whose sends then back up.
    void pause_output(bool paused);
    // Waits (bounded) until out_size() reaches n.
    bool wait_out(std::size_t n, int timeout_ms = 20000) const;

    // SIGKILL and reap; what it had printed stays readable.
    void kill();
    // It has ended (by itself after -naccept connections, or killed).
    bool exited();

private:
    void pump();
    void wake();
    bool find_port(bool ipv6);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    int wake_r_ = -1, wake_w_ = -1;
    unsigned short port_ = 0;
    std::string start_error_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string in_queue_, out_text_, err_text_;
    bool paused_ = false, stop_ = false;
    std::thread io_;
};

}  // namespace nbx::test
