/*
 * Creates throwaway certificates with the openssl command-line tool and runs `openssl s_server` as
 * a TLS peer on loopback. Both halves start child processes through spawn(): run_program() runs
 * one command to its end and gathers its output, while TlsPeer keeps its process and hands the
 * pipes to a thread. TlsFixture's constructor runs the certificate commands in a fixed order,
 * since each signing needs the CA and request files made before it, and the first failure ends up
 * in error_ instead of being thrown. TlsPeer learns its port by matching the child's socket inodes
 * against the kernel's table of TCP sockets. Its callers and its thread share the queue, the
 * collected texts and two flags under mu_, and a wake pipe tells the thread of changes.
 */
#include "support/tls_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace nbx::test {

namespace {

using Clock = std::chrono::steady_clock;

// A pid of -1 means that nothing was started and no descriptor is open. Otherwise the caller owns
// the three pipe ends and must reap the process. A set pid proves only that fork worked: when
// execve fails, the child ends with status 127.
struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;  // the parent's ends
};

// Resets the variable to -1, so closing twice is harmless and the poll loop in run_program() can
// use -1 to mean "ended".
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Everything the child needs is built before fork, since only async-signal-safe calls may
// run between fork and exec in a process with threads. The pipes are close-on-exec, so the
// child keeps only the ends it gets as 0, 1 and 2; every other descriptor is closed too,
// so that no socket of the test outlives its owner inside the child.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Spawned s;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars;
    // An inherited variable is dropped when env names it too, so the child does not get two
    // entries of one name. With OPENSSL_CONF=/a inherited and OPENSSL_CONF=/b in env, only /b is
    // passed on.
    for (char** e = environ; e && *e; ++e) {
        std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
            return x.substr(0, x.find('=')) == name;
        });
        if (!replaced) vars.push_back(std::move(v));
    }
    vars.insert(vars.end(), env.begin(), env.end());
    // The pointers are taken only once vars has its final size: a later insertion could move the
    // strings and leave envp dangling.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return s;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return s;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return s;
    }
    // Read before fork for the check in the child. The death signal covers only a parent that dies
    // after prctl; if it died earlier, getppid() no longer gives this value and the child ends
    // itself.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit rather than exit, so that the child does not run the parent's exit handlers or
        // flush its copies of the parent's stdio buffers.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // close_range fails on kernels that lack it; the loop then closes descriptors 3 to 4095
        // one by one.
        if (::close_range(3, ~0u, 0) != 0)
            for (int fd = 3; fd < 4096; ++fd) ::close(fd);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are already closed at this point, so only the parent's three remain to be
    // released.
    if (pid < 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return s;
    }
    s.pid = pid;
    s.in = in[1];
    s.out = out[0];
    s.err = err[0];
    return s;
}

// Polls about once a millisecond. The condition is tested once more after the deadline, so a
// success during the last sleep still counts.
bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// For messages only: arguments are separated by spaces and not quoted, so the result need not be a
// valid shell command.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// A failed open leaves the stream in a failed state, the insertion then does nothing, and the
// result is false.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// The sockets a process holds, as socket inode numbers.
std::set<unsigned long> socket_inodes(pid_t pid) {
    // An empty set also results when /proc has no readable entry for the process, for example
    // because it has ended.
    std::set<unsigned long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // readlink does not terminate the text, hence the byte kept free. A longer path is cut
        // short, which does no harm because only the short form "socket:[12345]" is matched; pipes
        // and plain files fail the sscanf.
        char target[64] = "";
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
    }
    ::closedir(d);
    return out;
}

// The port of a listening socket among the inodes, from /proc/net/tcp or tcp6; 0 if none.
unsigned short listening_port(const std::set<unsigned long>& inodes, bool ipv6) {
    // The table lists sockets of other processes too, so a row counts only if its inode is in the
    // given set.
    std::ifstream f(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        // State 0A is a listening socket; a connection the server has accepted has another state
        // and is passed over.
        if (state != "0A" || !inodes.count(inode)) continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is the hexadecimal number after the last colon: "0100007F:1F90" gives 0x1F90,
        // which is 8080.
        return static_cast<unsigned short>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
    }
    return 0;
}

}  // namespace

std::string openssl_program() {
    const char* path = std::getenv("PATH");
    // Without PATH the two usual directories are searched. An empty entry stands for the current
    // directory, as it does in a shell.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string p = (dir.empty() ? "." : dir) + "/openssl";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Standard output and error are read together through poll, because a program that fills one pipe
// while the other is being read would block. Their bytes are appended in the order they are read.
// With a null output they are still drained, just not kept.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::string* output, int timeout_ms) {
    Spawned s = spawn(argv, env);
    if (s.pid < 0) return -1;
    // Closed at once, so a program that reads standard input sees its end instead of waiting for
    // data.
    close_fd(s.in);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    while (s.out >= 0 || s.err >= 0) {
        pollfd p[2];
        int n = 0;
        if (s.out >= 0) p[n++] = {s.out, POLLIN, 0};
        if (s.err >= 0) p[n++] = {s.err, POLLIN, 0};
        // Recomputed on each turn, so the timeout bounds the whole reading phase and not each
        // poll. Leaving at zero or below also keeps a negative value from poll, which would take
        // it as "wait for ever".
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            char buf[4096];
            ssize_t r = ::read(p[i].fd, buf, sizeof buf);
            if (r > 0 && output) output->append(buf, static_cast<std::size_t>(r));
            // A read of 0 means that the program closed this pipe. The descriptor is set to -1
            // through the reference, and the outer loop ends once both are.
            if (r == 0 || (r < 0 && errno != EINTR)) close_fd(p[i].fd == s.out ? s.out : s.err);
        }
    }
    close_fd(s.out);
    close_fd(s.err);
    // Killed before the wait below, which would otherwise last as long as the program does. The
    // wait is needed after a kill as well, or the child would stay a zombie.
    if (timed_out) ::kill(s.pid, SIGKILL);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---- the certificates ------------------------------------------------------------------

TlsFixture::TlsFixture(std::string passphrase) : passphrase_(std::move(passphrase)) {
    // Failures are recorded in error_ and not thrown, so a caller has to check ok() before using
    // the folders.
    program_ = openssl_program();
    if (program_.empty()) {
        error_ = "no openssl program on PATH";
        return;
    }
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/nebrix-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return;
    }
    root_ = tmpl;
    // openssl() has already stored the failing command and its output. Only a failed file
    // operation leaves error_ empty, and it gets this general text.
    if (!make() && error_.empty()) error_ = "could not lay out " + root_;
}

TlsFixture::~TlsFixture() {
    // root_ is empty when no directory was made. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// Points OPENSSL_CONF at the fixture's own configuration for each command, so that file must be
// written before the first call. On failure the whole argument list goes into error_, so secrets
// belong in env, not in args.
bool TlsFixture::openssl(std::vector<std::string> args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars{"OPENSSL_CONF=" + root_ + "/openssl.cnf"};
    vars.insert(vars.end(), env.begin(), env.end());
    std::string output;
    int rc = run_program(argv, vars, &output);
    if (rc == 0) return true;
    error_ = "openssl " + join(args) + " (exit " + std::to_string(rc) + "): " + output;
    return false;
}

bool TlsFixture::make() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // create_directory also returns false for a directory that exists, which cannot be the case in
    // a root just made by mkdtemp.
    for (const char* d : {"ca", "other-ca", "server", "client", "client-wrong-ca",
                          "client-wrong-pass", "db"})
        if (!fs::create_directory(root_ + "/" + d, ec)) return false;
    // The `ca` command needs the index and serial files to exist before its first use; both CAs
    // share them, and serials count up from hexadecimal 1000. unique_subject = no allows several
    // certificates for the one server name, and copy_extensions = none means that extensions come
    // from the .ext files, not from the request.
    const std::string r = root_ + "/";
    // Only what these commands use: no system configuration is read.
    if (!write_text(r + "openssl.cnf",
                    "[req]\ndistinguished_name = dn\n[dn]\n"
                    "[ca]\ndefault_ca = test_ca\n"
                    "[test_ca]\ndatabase = " + r + "db/index.txt\nnew_certs_dir = " + r +
                        "db\nserial = " + r +
                        "db/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                        "copy_extensions = none\n"
                        "[any]\ncommonName = supplied\n") ||
        !write_text(r + "db/index.txt", "") || !write_text(r + "db/serial", "1000\n") ||
        !write_text(r + "server/loopback.ext",
                    "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost\n") ||
        !write_text(r + "server/other-address.ext",
                    "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                    "extendedKeyUsage = serverAuth\nsubjectAltName = IP:10.9.8.7\n") ||
        !write_text(r + "client/client.ext",
                    "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                    "extendedKeyUsage = clientAuth\n"))
        return false;

    const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    // Makes a self-signed CA valid for 30 days. -nodes leaves its key unencrypted, so that sign()
    // can use it without a pass phrase.
    auto make_ca = [&](const std::string& dir, const std::string& name) {
        std::vector<std::string> a{"req", "-x509"};
        a.insert(a.end(), ec_key.begin(), ec_key.end());
        a.insert(a.end(), {"-nodes", "-keyout", r + dir + "/ca-key.pem", "-out",
                           r + dir + "/ca-cert.pem", "-days", "30", "-subj", "/CN=" + name,
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
        return openssl(a);
    };
    // Uses `ca` because it accepts explicit start and end dates, which the expired certificate
    // needs. -cert and -keyfile choose the signer, so one configuration section serves both CAs;
    // -batch suppresses the questions that would otherwise wait for an answer.
    auto sign = [&](const std::string& ca_dir, const std::string& csr, const std::string& cert,
                    const std::string& ext, std::vector<std::string> dates) {
        std::vector<std::string> a{"ca", "-batch", "-notext", "-cert", r + ca_dir + "/ca-cert.pem",
                                   "-keyfile", r + ca_dir + "/ca-key.pem", "-in", csr, "-out",
                                   cert, "-extfile", ext};
        a.insert(a.end(), dates.begin(), dates.end());
        return openssl(a);
    };
    const std::vector<std::string> now{"-days", "30"};
    const std::string pass = "NBX_TLS_PASS=" + passphrase_;
    // The prefix guarantees that this phrase differs from the right one, whatever passphrase_ is.
    const std::string other_pass = "NBX_TLS_OTHER_PASS=not-" + passphrase_;

    std::vector<std::string> server_req{"req", "-new"};
    server_req.insert(server_req.end(), ec_key.begin(), ec_key.end());
    server_req.insert(server_req.end(), {"-nodes", "-keyout", r + "server/server-key.pem", "-out",
                                         r + "server/server.csr", "-subj",
                                         "/CN=nebrix-test-server"});
    // All server certificates belong to the one key behind this request, the self-signed one
    // included, and identity() relies on that by pairing each with server-key.pem. The chain below
    // stops at the first failure and its order matters: CAs, then the request, then the
    // signatures.
    const std::string csr = r + "server/server.csr";
    if (!make_ca("ca", "Nebrix test CA") || !make_ca("other-ca", "Nebrix other CA") ||
        !openssl(server_req) ||
        !sign("ca", csr, r + "server/server-cert.pem", r + "server/loopback.ext", now) ||
        !sign("ca", csr, r + "server/other-address-cert.pem", r + "server/other-address.ext",
              now) ||
        !sign("ca", csr, r + "server/expired-cert.pem", r + "server/loopback.ext",
              {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"}) ||
        !sign("other-ca", csr, r + "server/other-ca-server-cert.pem", r + "server/loopback.ext",
              now) ||
        !openssl({"req", "-x509", "-new", "-key", r + "server/server-key.pem", "-out",
                  r + "server/self-signed-cert.pem", "-days", "30", "-subj",
                  "/CN=nebrix-test-self-signed", "-addext",
                  "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"}))
        return false;

    // The pass phrases reach openssl through its environment, never its command line.
    const std::string key = r + "client/client-key.pem";
    // The last command decrypts the client key and encrypts the same key under the other phrase.
    // It therefore still matches the client certificate, and only the phrase is wrong.
    if (!openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-aes-256-cbc", "-pass", "env:NBX_TLS_PASS", "-out", key},
                 {pass}) ||
        !openssl({"req", "-new", "-key", key, "-passin", "env:NBX_TLS_PASS", "-subj",
                  "/CN=nebrix-test-client", "-out", r + "client/client.csr"},
                 {pass}) ||
        !sign("ca", r + "client/client.csr", r + "client/client-cert.pem", r + "client/client.ext",
              now) ||
        !openssl({"pkey", "-in", key, "-passin", "env:NBX_TLS_PASS", "-aes-256-cbc", "-passout",
                  "env:NBX_TLS_OTHER_PASS", "-out", r + "client-wrong-pass/client-key.pem"},
                 {pass, other_pass}))
        return false;

    // The result of these removals is not checked: the next copy_file overwrites ec, so a leftover
    // file does not fail the fixture.
    fs::remove(r + "client/client.csr", ec);
    fs::remove(r + "client/client.ext", ec);
    fs::copy_file(r + "ca/ca-cert.pem", r + "client/ca-cert.pem", ec);
    if (ec) return false;
    for (const char* f : {"client-cert.pem", "client-key.pem"}) {
        fs::copy_file(r + "client/" + f, r + "client-wrong-ca/" + f, ec);
        if (ec) return false;
    }
    fs::copy_file(r + "other-ca/ca-cert.pem", r + "client-wrong-ca/ca-cert.pem", ec);
    if (ec) return false;
    // The key in this folder was already written by the pkey command above, so only the two
    // certificates are copied.
    fs::copy_file(r + "ca/ca-cert.pem", r + "client-wrong-pass/ca-cert.pem", ec);
    if (ec) return false;
    fs::copy_file(r + "client/client-cert.pem", r + "client-wrong-pass/client-cert.pem", ec);
    return !ec;
}

std::string TlsFixture::wrong_pass_looks_right_folder() const {
    // 0 means not tried yet. A failure is remembered as -1 and not tried again. These mutable
    // members have no lock, so first calls from several threads must not overlap.
    if (looks_right_made_ == 0) looks_right_made_ = make_wrong_pass_looks_right() ? 1 : -1;
    return looks_right_made_ == 1 ? root_ + "/client-wrong-pass-padded/" : std::string();
}

// Encrypts the client key under the other pass phrase afresh (new salt and IV each time)
// until decrypting it under the right one gives valid padding, so that OpenSSL fails on
// the decrypted bytes rather than with "bad decrypt". One PBKDF2 round keeps each try
// cheap; about 256 tries are needed, and 50,000 fail with odds below e^-190.
bool TlsFixture::make_wrong_pass_looks_right() const {
    namespace fs = std::filesystem;
    const std::string r = root_ + "/";
    std::error_code ec;
    fs::create_directory(r + "client-wrong-pass-padded", ec);
    for (const char* f : {"ca-cert.pem", "client-cert.pem"}) {
        // Once ec is set the remaining copies are skipped, so the message below reports the first
        // error.
        if (!ec) fs::copy_file(r + "client/" + f, r + "client-wrong-pass-padded/" + f, ec);
    }
    if (ec) {
        error_ = "cannot make " + r + "client-wrong-pass-padded: " + ec.message();
        return false;
    }
    const std::string other = "not-" + passphrase_;
    std::FILE* f = std::fopen((r + "client/client-key.pem").c_str(), "r");
    if (!f) {
        error_ = "cannot read the client key";
        return false;
    }
    // With no callback, OpenSSL takes the last argument as the zero-terminated pass phrase, so it
    // does not prompt on the terminal.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(passphrase_.c_str()));
    std::fclose(f);
    // The PKCS#8 structure holds its own encoding of the key, so the key can be freed at once;
    // freeing null is allowed.
    PKCS8_PRIV_KEY_INFO* info = key ? EVP_PKEY2PKCS8(key) : nullptr;
    EVP_PKEY_free(key);
    if (!info) {
        error_ = "cannot decrypt the client key";
        ERR_clear_error();
        return false;
    }
    std::string pem;
    for (int i = 0; i < 50000 && pem.empty(); ++i) {
        // -1 together with a cipher selects PBES2, and the null salt makes OpenSSL draw a random
        // one. That gives different bytes on each try; a try mostly succeeds when the last
        // decrypted byte happens to be 01, a valid padding of length one, which has a chance of 1
        // in 256.
        X509_SIG* p8 = PKCS8_encrypt(-1, EVP_aes_256_cbc(), other.data(),
                                     static_cast<int>(other.size()), nullptr, 0, 1, info);
        BIO* bio = BIO_new(BIO_s_mem());
        if (p8 && bio && PEM_write_bio_PKCS8(bio, p8) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(bio, &data);
            const std::string text(data, static_cast<std::size_t>(n));
            // Emptied first, so that the loop below sees only errors raised by this one read.
            ERR_clear_error();
            BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
            EVP_PKEY* wrong = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(passphrase_.c_str()));
            bool bad_decrypt = false;
            // The whole queue is searched, because "bad decrypt" may be followed by more general
            // errors from the callers above it.
            while (unsigned long e = ERR_get_error()) {
                // Raised by the provider that decrypts, or by EVP itself.
                const char* why = ERR_reason_error_string(e);
                if (why && std::strcmp(why, "bad decrypt") == 0) bad_decrypt = true;
            }
            // No key and no "bad decrypt" means that the padding passed and the decrypted bytes
            // then failed to parse, which is the case wanted. A nonempty pem ends the loop.
            if (!wrong && !bad_decrypt) pem = text;
            EVP_PKEY_free(wrong);
            BIO_free(in);
        }
        BIO_free(bio);
        X509_SIG_free(p8);
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    // Leaves the thread's OpenSSL error queue empty, so a test that reads it later does not find
    // errors of these tries.
    ERR_clear_error();
    if (pem.empty()) {
        error_ = "no encryption of the client key decrypts to valid padding";
        return false;
    }
    return write_text(r + "client-wrong-pass-padded/client-key.pem", pem);
}

// ---- the TLS peer ----------------------------------------------------------------------

TlsPeer::TlsPeer(const TlsPeerOptions& o) {
    const std::string program = openssl_program();
    if (program.empty()) {
        start_error_ = "no openssl program on PATH";
        return;
    }
    // Port 0 lets the kernel pick a free one, so peers running side by side do not collide; the
    // number is looked up afterwards.
    std::vector<std::string> argv{program, "s_server", "-accept",
                                  o.ipv6 ? "[::1]:0" : "127.0.0.1:0", "-naccept",
                                  std::to_string(o.naccept), "-cert", o.identity.cert, "-key",
                                  o.identity.key};
    // Position 2 is just after "s_server", where its options begin.
    if (o.quiet) argv.insert(argv.begin() + 2, "-quiet");
    // Capital -Verify demands a certificate, whereas -verify would only ask for one.
    // -verify_return_error makes a failed check end the handshake instead of only being reported.
    if (!o.client_ca.empty())
        argv.insert(argv.end(), {"-Verify", "1", "-CAfile", o.client_ca, "-verify_return_error"});
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    Spawned s = spawn(argv, {});
    if (s.pid < 0) {
        start_error_ = "could not start " + join(argv);
        return;
    }
    pid_ = s.pid;
    in_ = s.in;
    out_ = s.out;
    err_ = s.err;
    // pump() serves several pipes and writes while holding mu_, so it must not block on one of
    // them. The flag belongs to the parent's end alone; the server's own ends keep blocking as
    // usual.
    for (int fd : {in_, out_, err_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int w[2];
    // Non-blocking at both ends: pump() drains it until nothing is left, and wake() must not hang
    // on a full pipe. Without it the peer still works, but pump() notices changes only when its
    // poll returns, after at most a second.
    if (::pipe2(w, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_r_ = w[0];
        wake_w_ = w[1];
    }
    // Started before the wait below, so that the server's error output is collected even if it
    // never listens. The descriptors above must be set by now, as the thread reads them without a
    // lock.
    io_ = std::thread([this] { pump(); });
    unsigned short port = 0;
    // Ends early if the server exits, for instance over an option it rejects, instead of using up
    // the 20 seconds.
    wait_for([&] { return (port = listening_port(socket_inodes(pid_), o.ipv6)) != 0 || exited(); },
             20000);
    if (port == 0) start_error_ = join(argv) + " does not listen";
    port_ = port;
}

// The order matters: the process is killed, the thread is stopped and joined, and only then are
// the descriptors closed. Closed sooner, their numbers could be reused while pump() still polls
// them.
TlsPeer::~TlsPeer() {
    kill();
    if (io_.joinable()) {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake();
        io_.join();
    }
    for (int* fd : {&in_, &out_, &err_, &wake_r_, &wake_w_}) close_fd(*fd);
}

// Adds what the server has printed on standard error so far, so the text can grow between calls
// and can be non-empty although the peer started well.
std::string TlsPeer::error() const {
    std::string e = start_error_;
    std::string stderr_text = err();
    if (!stderr_text.empty()) e += (e.empty() ? "" : ": ") + stderr_text;
    return e;
}

void TlsPeer::wake() {
    if (wake_w_ >= 0) {
        char c = 1;
        // A failed write can be ignored: if the pipe is full, a wake-up is already pending.
        [[maybe_unused]] ssize_t n = ::write(wake_w_, &c, 1);
    }
}

void TlsPeer::write(const std::string& data) {
    {
        std::lock_guard lock(mu_);
        in_queue_ += data;
    }
    // Needed because pump() does not poll standard input while the queue is empty, so a poll
    // already running would not notice the new data.
    wake();
}

// Counts the queue alone. Bytes that pump() has moved into the pipe no longer count, whether or
// not the server has read them.
std::size_t TlsPeer::unwritten() const {
    std::lock_guard lock(mu_);
    return in_queue_.size();
}

std::string TlsPeer::out() const {
    std::lock_guard lock(mu_);
    return out_text_;
}

std::size_t TlsPeer::out_size() const {
    std::lock_guard lock(mu_);
    return out_text_.size();
}

std::string TlsPeer::err() const {
    std::lock_guard lock(mu_);
    return err_text_;
}

void TlsPeer::pause_output(bool paused) {
    {
        std::lock_guard lock(mu_);
        paused_ = paused;
    }
    // Makes pump() choose its descriptors again. A read that its last poll already announced may
    // still add up to 65536 bytes after a pause.
    wake();
}

// Woken by standard error too, hence the size test. It returns false at the timeout and does not
// end early when the server exits.
bool TlsPeer::wait_out(std::size_t n, int timeout_ms) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return out_text_.size() >= n; });
}

void TlsPeer::kill() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    // reaped_ is not guarded by mu_, so kill() and exited() must not run at the same time in
    // different threads.
    if (pid_ < 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// Reaps the process when it finds it ended, and sets reaped_ so that kill() leaves the pid alone.
// A peer that was never started counts as exited.
bool TlsPeer::exited() {
    if (pid_ < 0) return true;
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

// The one thread that touches the pipes: feeds standard input from the queue, collects
// standard output (unless paused) and standard error. A pipe that ended is left alone but
// stays open until this object goes, so the process's descriptor count does not change
// under a test that counts. A write to a peer that is gone fails with EPIPE instead of
// raising SIGPIPE, which stays blocked in this thread.
void TlsPeer::pump() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::vector<char> buf(1 << 16);
    bool in_open = true, out_open = true, err_open = true;
    for (;;) {
        // The choice is made under the lock, but poll runs without it, so write() and the getters
        // do not have to wait for the poll to return.
        bool want_in, want_out;
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            want_in = in_open && !in_queue_.empty();
            want_out = out_open && !paused_;
        }
        // Room for the most that can be added: the wake pipe and the three standard streams.
        // Standard input is included only when data is queued, since an empty pipe is always
        // writable and poll would return at once, over and over.
        pollfd p[4];
        nfds_t n = 0;
        if (wake_r_ >= 0) p[n++] = {wake_r_, POLLIN, 0};
        if (want_in) p[n++] = {in_, POLLOUT, 0};
        if (want_out) p[n++] = {out_, POLLIN, 0};
        if (err_open) p[n++] = {err_, POLLIN, 0};
        // A timeout or an interrupting signal just starts the next turn, which checks stop_ again.
        if (::poll(p, n, 1000) <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            const int fd = p[i].fd;
            if (fd == wake_r_) {
                // Emptied completely, so that many wake-ups cost one turn; the read that finds
                // nothing ends the loop.
                while (::read(wake_r_, buf.data(), buf.size()) > 0) {
                }
            } else if (fd == in_) {
                std::lock_guard lock(mu_);
                ssize_t w = ::write(in_, in_queue_.data(),
                                    std::min<std::size_t>(in_queue_.size(), 65536));
                // A partial write keeps the rest for the next turn: of 100000 queued bytes, a pipe
                // that takes 65536 leaves 34464.
                if (w > 0) {
                    in_queue_.erase(0, static_cast<std::size_t>(w));
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    // The server's end is gone. Queued data is dropped, so unwritten() falls to 0,
                    // and anything written later stays in the queue. The SIGPIPE raised by the
                    // failed write is blocked but pending; sigtimedwait with a zero timeout takes
                    // it off.
                    in_open = false;
                    in_queue_.clear();
                    timespec zero{0, 0};
                    ::sigtimedwait(&pipe_signal, nullptr, &zero);
                }
            } else {
                // Reads into the thread's own buffer before taking the lock, which is then held
                // only to append the bytes or mark the stream as ended.
                ssize_t r = ::read(fd, buf.data(), buf.size());
                std::lock_guard lock(mu_);
                if (r > 0) {
                    (fd == out_ ? out_text_ : err_text_)
                        .append(buf.data(), static_cast<std::size_t>(r));
                    cv_.notify_all();
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    (fd == out_ ? out_open : err_open) = false;
                }
            }
        }
    }
}

}  // namespace nbx::test
