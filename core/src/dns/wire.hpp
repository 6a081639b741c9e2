#pragma once
// DNS messages (RFC 1035) to and from bytes, with no I/O: queries out, responses in. The parser
// takes hostile input: every length is checked, compression pointers must point backwards.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace clash::dns {

using Bytes = std::vector<std::uint8_t>;

enum Type : std::uint16_t {
    kA = 1,
    kNS = 2,
    kCNAME = 5,
    kSOA = 6,
    kPTR = 12,
    kMX = 15,
    kTXT = 16,
    kAAAA = 28,
    kSRV = 33,
    kOPT = 41,
    kHTTPS = 65,
    kANY = 255,
};
enum Rcode : std::uint8_t { kNoError = 0, kFormErr = 1, kServFail = 2, kNxDomain = 3, kNotImp = 4, kRefused = 5 };

struct WireError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Question {
    std::string name;  // presentation form, no trailing dot
    std::uint16_t type = kA, klass = 1;
};

struct Record {
    std::string name;
    std::uint16_t type = 0, klass = 1;
    std::uint32_t ttl = 0;
    // Presentation form: "1.2.3.4", "::1", "target.example." (CNAME/NS/PTR), "10 mx.example.",
    // "\"text\"", SOA fields; other types as RFC 3597 "\# len hex".
    std::string data;
    Bytes raw;                      // A/AAAA address bytes (4 or 16), empty otherwise
    std::uint32_t soa_minimum = 0;  // SOA only
};

struct Message {
    std::uint16_t id = 0;
    bool qr = false, aa = false, tc = false, rd = true, ra = false, ad = false, cd = false;
    std::uint8_t opcode = 0, rcode = kNoError;
    std::vector<Question> questions;
    std::vector<Record> answers, authority, additional;
};

// A recursive query for one name; with an EDNS0 OPT record offering `udp_size`. Throws WireError
// for a name that cannot be encoded (empty label, label over 63 bytes, name over 253).
Bytes encode_query(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t udp_size = 1232);
// Any message, for tests and a later DNS listener; names are written without compression.
Bytes encode_message(const Message &m);

// Throws WireError on anything malformed or truncated.
Message parse_message(const std::uint8_t *data, std::size_t size);
inline Message parse_message(const Bytes &b) { return parse_message(b.data(), b.size()); }

// Lower case, without a trailing dot: the form names are compared and cached in.
std::string canonical_name(std::string_view name);
std::optional<std::uint16_t> type_from_text(std::string_view text);  // "A", "aaaa", "65", ...
std::string type_text(std::uint16_t type);

}  // namespace clash::dns
