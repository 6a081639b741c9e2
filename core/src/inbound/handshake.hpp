#pragma once
// Pure parsers for the inbound handshakes: no I/O, so they can be fuzzed and tested on byte strings.
// Each returns Incomplete until the buffer holds a whole message, Error for bytes no client sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash::inbound {

enum class Parse { Incomplete, Ok, Error };

// Header sizes and wait times a client may use before the tunnel takes over.
inline constexpr std::size_t kMaxHttpHead = 16 * 1024;
inline constexpr int kHandshakeSeconds = 10;

struct HttpHead {
    std::string method, target, version;  // request line (or status line: version, code, reason)
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t size = 0;  // bytes of the head including the blank line

    const std::string *header(std::string_view name) const;               // case-insensitive, first one
    bool has_token(std::string_view name, std::string_view token) const;  // in a comma list
};

// Parses "LINE\r\nName: value\r\n...\r\n\r\n" (bare \n accepted). A head over kMaxHttpHead is an error.
Parse parse_http_head(std::string_view data, HttpHead &out);

struct HostPort {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
};
// "host:port", "[v6]:port"; `default_port` when the port is absent and allowed (0 = required).
std::optional<HostPort> split_host_port(std::string_view text, std::uint16_t default_port = 0);

// "http://host[:port]/path?q" -> host/port and origin-form "/path?q".
struct AbsoluteUri {
    HostPort hp;
    std::string path;
};
std::optional<AbsoluteUri> parse_absolute_uri(std::string_view uri);

// SOCKS5 (RFC 1928 / 1929)
struct Socks5Greeting {
    std::vector<std::uint8_t> methods;
    std::size_t size = 0;
};
Parse parse_socks5_greeting(std::string_view data, Socks5Greeting &out);

struct Socks5Auth {
    std::string user, pass;
    std::size_t size = 0;
};
Parse parse_socks5_auth(std::string_view data, Socks5Auth &out);

struct Socks5Request {
    std::uint8_t command = 0;  // 1 CONNECT, 3 UDP ASSOCIATE
    std::uint8_t atyp = 0;
    std::string host;  // domain, or the IP as text
    std::uint16_t port = 0;
    std::size_t size = 0;
    // On Error with a SOCKS5 version byte: the reply code to send (8 address type not supported,
    // 1 general failure for a malformed request); 0 when no SOCKS reply fits.
    std::uint8_t reply = 0;
};
Parse parse_socks5_request(std::string_view data, Socks5Request &out);

std::string base64_encode(std::string_view in);
std::optional<std::string> base64_decode(std::string_view in);

// Checks "Basic base64(user:pass)" against the "user:pass" list; constant time per entry.
bool check_basic_auth(std::string_view header_value, const std::vector<std::string> &accounts);
bool check_user_pass(std::string_view user, std::string_view pass, const std::vector<std::string> &accounts);

}  // namespace clash::inbound
