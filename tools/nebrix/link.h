// `nebrix link listen|send|echo`: the net link on the wire. listen prints every packet that
// reaches a link, send connects one link, submits a command or a file and prints the replies,
// echo sends every packet back. Built on the library's exported functions only.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace nebrix_tool {

// Options of listen and echo.
struct LinkServeOptions {
    int port = 0;
    std::string bind;  // an IPv4 or IPv6 address; empty: every address of both families
    bool json = false;
    long count = 0;      // end after this many packets; 0: no limit
    double timeout = 0;  // end after this many seconds; 0: no limit
    std::vector<int> keepalive;  // idle s, interval s, count; empty: off
    int user_timeout = 0;        // ms; 0: the system's rule
};

struct LinkSendOptions {
    std::string host;  // an IPv4 or IPv6 address text
    int port = 0;
    bool has_cmd = false;
    std::string cmd;   // one command packet with this payload
    std::string data;  // or this file as data packets ("-" standard input)
    std::string tls;   // folder of ca-cert.pem, client-cert.pem, client-key.pem; empty: plain
    std::string passphrase_file;  // its first line is the pass phrase of client-key.pem
    double wait = 5;   // seconds for replies after the submission
    double timeout = 10;  // seconds for the TLS handshake and for the queue to drain
    bool json = false;
    long count = 0;    // end after this many replies; 0: no limit
    std::vector<int> keepalive;  // idle s, interval s, count; empty: off
    int user_timeout = 0;        // ms; 0: the system's rule
};

// The `link` subcommand and its three subcommands, registered on the tool's parser.
class LinkCommands {
public:
    explicit LinkCommands(CLI::App& app);
    bool selected() const { return link_->parsed(); }
    // The exit code: 0 the run went as asked, 1 it failed (no connection, a send refused, the
    // count not reached in time), 2 usage or I/O (a port that cannot be listened on, a file).
    int run();

private:
    CLI::App* link_;
    CLI::App* listen_;
    CLI::App* send_;
    CLI::App* echo_;
    LinkServeOptions listen_opts_, echo_opts_;
    LinkSendOptions send_opts_;
    CLI::Option* cmd_opt_ = nullptr;
};

}  // namespace nebrix_tool
