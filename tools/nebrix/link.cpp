// `nebrix link`: its options and the choice of subcommand (link_serve.cpp: listen and echo,
// link_send.cpp: send; link_session.cpp: what they share; link_packets.cpp: how packets are
// shown).
#include "link.h"

#include "link_session.h"
#include "messages.h"

namespace nebrix_tool {

using namespace link_tool;

namespace {

// --keepalive and --user-timeout, for send and for the servers.
void liveness_options(CLI::App* c, std::vector<int>& keepalive, int& user_timeout) {
    c->add_option("--keepalive", keepalive,
                  "probe a silent connection after IDLE s, every INTERVAL s, and end it after "
                  "COUNT unanswered probes")
        ->type_name("IDLE INTERVAL COUNT")
        ->expected(3)
        ->check(CLI::NonNegativeNumber);
    c->add_option("--user-timeout", user_timeout,
                  "end a connection whose sent bytes stay unacknowledged for MS milliseconds")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
}

void serve_options(CLI::App* c, LinkServeOptions& o) {
    c->add_option("PORT", o.port, "TCP port (0: one the system picks, printed on start)")
        ->required()
        ->check(CLI::Range(0, 65535));
    c->add_option("--bind", o.bind,
                  "take connections to this IPv4 or IPv6 address only (default: every address "
                  "of both families)")
        ->type_name("ADDR");
    c->add_flag("--json", o.json, "JSON lines: one object per packet, then a summary");
    c->add_option("--count", o.count, "end after N packets (fewer by the end: exit code 1)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    c->add_option("--timeout", o.timeout, "end after SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    liveness_options(c, o.keepalive, o.user_timeout);
}

}  // namespace

LinkCommands::LinkCommands(CLI::App& app) {
    link_ = app.add_subcommand("link", "the net link: print, send or echo its packets over TCP");
    link_->require_subcommand(1);

    listen_ = link_->add_subcommand(
        "listen", "take connections and print every packet until SIGINT/SIGTERM");
    serve_options(listen_, listen_opts_);

    LinkSendOptions& s = send_opts_;
    send_ = link_->add_subcommand(
        "send", "connect, send one command or a file, print the replies");
    send_->add_option("HOST", s.host, "IPv4 or IPv6 address of the peer")->required();
    send_->add_option("PORT", s.port, "TCP port")->required()->check(CLI::Range(1, 65535));
    cmd_opt_ = send_->add_option("--cmd", s.cmd,
                                 "one command packet with TEXT as its payload (at most 1440 bytes)")
                   ->type_name("TEXT");
    auto* data_opt =
        send_->add_option("--data", s.data, "FILE (- for standard input) as data packets")
            ->type_name("FILE");
    cmd_opt_->excludes(data_opt);
    auto* tls_opt = send_->add_option(
        "--tls", s.tls, "connect over TLS with ca-cert.pem, client-cert.pem and client-key.pem of DIR")
                        ->type_name("DIR");
    send_->add_option("--passphrase-file", s.passphrase_file,
                      "FILE whose first line is the pass phrase of client-key.pem")
        ->type_name("FILE")
        ->needs(tls_opt);
    send_->add_option("--timeout", s.timeout,
                      "wait at most SECONDS for the TLS handshake and for everything to be sent "
                      "(default 10; what is left then: exit code 1)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    send_->add_option("--wait", s.wait, "print replies for SECONDS after sending (0: end at once)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    send_->add_flag("--json", s.json, "JSON lines: one object per reply, then a summary");
    send_->add_option("--count", s.count, "end after N replies (fewer by the end: exit code 1)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    liveness_options(send_, s.keepalive, s.user_timeout);

    echo_ = link_->add_subcommand(
        "echo", "take connections and send every packet back until SIGINT/SIGTERM");
    serve_options(echo_, echo_opts_);
}

// Call after parsing. It settles what the parser's rules leave open for send and then returns the
// command's exit code.
int LinkCommands::run() {
    if (listen_->parsed()) return serve(listen_opts_, Role::listen);
    if (echo_->parsed()) return serve(echo_opts_, Role::echo);
    if (send_->parsed()) {
        // Decided by whether the option was given, not by its text, so an empty --cmd still sends
        // a command packet with no payload.
        send_opts_.has_cmd = cmd_opt_->count() > 0;
        if (!send_opts_.has_cmd && send_opts_.data.empty()) {
            message("link send: give --cmd TEXT or --data FILE");
            return kExitUsage;
        }
        // send() takes an empty folder to mean no TLS, so without this test an empty --tls value
        // would connect in plain text.
        if (send_opts_.tls.empty() && send_->count("--tls") > 0) {
            message("--tls: give the folder of the certificates");
            return kExitUsage;
        }
        return send(send_opts_);
    }
    return kExitUsage;
}

}  // namespace nebrix_tool
