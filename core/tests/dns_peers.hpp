#pragma once
// Real nameservers on loopback for the resolver tests and the DNS bench: Debian's unbound (UDP,
// TCP and DNS-over-TLS from local-data only: it never recurses, "." is a static zone) and
// dnsdist (DNS-over-HTTPS in front of that unbound). Each runs from its own config in a temp dir
// on ports the OS picked, and is ended by its PID. A test CA signs the servers' certificate for
// "dns.test" and 127.0.0.1.

#include "proto_peers.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace pm_test {

// A port free for both TCP and UDP on 127.0.0.1 when asked (released again for the peer).
inline std::uint16_t free_port_tcp_udp() {
    for (int i = 0; i < 50; ++i) {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = a.local_endpoint().port();
        asio::ip::udp::socket u(io);
        boost::system::error_code ec;
        u.open(asio::ip::udp::v4(), ec);
        u.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no port free for both TCP and UDP");
}

struct TestCa {
    std::string ca, cert, key;  // PEM files
    explicit TestCa(const TempDir &dir) {
        ca = dir.file("ca.pem"), cert = dir.file("cert.pem"), key = dir.file("key.pem");
        const std::string log = dir.file("openssl.log");
        dir.write("ext.cnf", "subjectAltName=DNS:dns.test,IP:127.0.0.1\n");
        const std::string ssl = find_binary("openssl");
        if (ssl.empty()) throw std::runtime_error("openssl is not installed");
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), ssl);
            if (run_tool(argv, log) != 0) throw std::runtime_error("openssl failed: " + read_file(log));
        };
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir.file("ca.key"), "-out", ca, "-days", "3", "-subj", "/CN=pellowmere test ca"});
        run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
             dir.file("cert.csr"), "-subj", "/CN=dns.test"});
        run({"x509", "-req", "-in", dir.file("cert.csr"), "-CA", ca, "-CAkey", dir.file("ca.key"), "-CAcreateserial",
             "-out", cert, "-days", "3", "-extfile", dir.file("ext.cnf")});
    }
};

// unbound answering `local_data` lines ("name. TTL IN A 1.2.3.4") on udp/tcp `port` and DoT `tls_port`.
class Unbound {
public:
    Unbound(const TempDir &dir, const std::string &tag, const TestCa &ca, const std::vector<std::string> &local_data,
            const std::vector<std::string> &extra = {}) {
        const std::string bin = find_binary("unbound");
        if (bin.empty()) throw std::runtime_error("unbound is not installed (scripts/debian-packages.txt)");
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_port_tcp_udp();
            tls_port = free_port();
            std::string conf = "server:\n";
            conf += "  interface: 127.0.0.1@" + std::to_string(port) + "\n";
            conf += "  interface: 127.0.0.1@" + std::to_string(tls_port) + "\n";
            conf += "  tls-port: " + std::to_string(tls_port) + "\n";
            conf += "  tls-service-key: \"" + ca.key + "\"\n  tls-service-pem: \"" + ca.cert + "\"\n";
            conf +=
                "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir.path.string() + "\"\n";
            conf += "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-ip6: no\n";
            conf += "  module-config: \"iterator\"\n  num-threads: 1\n";
            // Nothing is ever asked of the internet: every name outside local-data is NXDOMAIN.
            conf += "  local-zone: \".\" static\n";
            for (auto &e : extra) conf += "  " + e + "\n";
            for (auto &d : local_data) conf += "  local-data: \"" + d + "\"\n";
            conf += "remote-control:\n  control-enable: no\n";
            const std::string file = tag + "-unbound.conf";
            dir.write(file, conf);
            log_ = dir.file(tag + "-unbound.log");
            child_ = std::make_unique<Child>(std::vector<std::string>{bin, "-d", "-c", dir.file(file)}, log_);
            if (wait_for_port(port, *child_) && wait_for_port(tls_port, *child_)) return;
            child_.reset();  // a port was taken in between: try others
        }
        throw std::runtime_error("unbound did not start: " + read_file(log_));
    }
    std::string udp() const { return "127.0.0.1:" + std::to_string(port); }
    std::uint16_t port = 0, tls_port = 0;

private:
    std::string log_;
    std::unique_ptr<Child> child_;
};

// dnsdist serving DNS-over-HTTPS at https://127.0.0.1:port/dns-query, forwarding to `backend`.
class Dnsdist {
public:
    Dnsdist(const TempDir &dir, const TestCa &ca, const Unbound &backend) {
        const std::string bin = find_binary("dnsdist");
        if (bin.empty()) throw std::runtime_error("dnsdist is not installed (scripts/debian-packages.txt)");
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_port();
            const auto plain = free_port_tcp_udp();
            std::string conf;
            conf += "setSecurityPollSuffix(\"\")\n";  // no version checks over the network
            conf += "setLocal(\"127.0.0.1:" + std::to_string(plain) + "\")\n";
            conf += "newServer({address=\"" + backend.udp() + "\", name=\"unbound\"})\n";
            conf += "addDOHLocal(\"127.0.0.1:" + std::to_string(port) + "\", \"" + ca.cert + "\", \"" + ca.key +
                    "\", \"/dns-query\")\n";
            dir.write("dnsdist.conf", conf);
            log_ = dir.file("dnsdist.log");
            child_ = std::make_unique<Child>(
                std::vector<std::string>{bin, "--supervised", "--disable-syslog", "-C", dir.file("dnsdist.conf")},
                log_);
            if (wait_for_port(port, *child_)) return;
            child_.reset();
        }
        throw std::runtime_error("dnsdist did not start: " + read_file(log_));
    }
    std::uint16_t port = 0;

private:
    std::string log_;
    std::unique_ptr<Child> child_;
};

// Points OpenSSL's default verify paths at the test CA while it lives (each test runs in its own
// process, so nothing else sees it).
class TrustTestCa {
public:
    explicit TrustTestCa(const TestCa &ca) { setenv("SSL_CERT_FILE", ca.ca.c_str(), 1); }
    ~TrustTestCa() { unsetenv("SSL_CERT_FILE"); }
};

}  // namespace pm_test
