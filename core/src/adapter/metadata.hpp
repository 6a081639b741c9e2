#pragma once
// What the tunnel knows about one connection: where it comes from and where it wants to go.

#include "net/asio.hpp"

#include <cstdint>
#include <string>

namespace clash {

enum class Network : std::uint8_t { Tcp, Udp };

struct Metadata {
    Network network = Network::Tcp;
    std::string host;          // destination domain; empty when the client gave an IP
    asio::ip::address dst_ip;  // destination IP when known (given, or resolved for IP rules)
    std::uint16_t dst_port = 0;
    asio::ip::address src_ip;
    std::uint16_t src_port = 0;
    std::string inbound;       // "http", "socks", "mixed"
    std::string process;       // owning process name, filled lazily for PROCESS-NAME rules
    std::string process_path;  // its executable's full path ("" when hidden), filled with it
    asio::ip::address in_ip;   // the listener's local address the client connected to
    std::uint16_t in_port = 0;

    bool has_ip() const { return !dst_ip.is_unspecified(); }
    // Domain when present, else the IP text.
    std::string target_host() const { return host.empty() ? dst_ip.to_string() : host; }
};

}  // namespace clash
