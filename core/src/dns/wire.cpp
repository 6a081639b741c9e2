#include "dns/wire.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace clash::dns {
namespace {

void put16(Bytes &b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes &b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}

void put_name(Bytes &b, std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() > 253) throw WireError("name too long");
    if (!name.empty()) {
        for (;;) {
            auto dot = name.find('.');
            auto label = name.substr(0, dot);
            if (label.empty() || label.size() > 63) throw WireError("bad label in name");
            b.push_back(static_cast<std::uint8_t>(label.size()));
            b.insert(b.end(), label.begin(), label.end());
            if (dot == std::string_view::npos) break;
            name.remove_prefix(dot + 1);
        }
    }
    b.push_back(0);
}

class Reader {
public:
    Reader(const std::uint8_t *d, std::size_t n) : d_(d), n_(n) {}
    std::size_t pos() const { return pos_; }
    void need(std::size_t k) const {
        if (n_ - pos_ < k) throw WireError("truncated message");
    }
    std::uint8_t u8() {
        need(1);
        return d_[pos_++];
    }
    std::uint16_t u16() {
        need(2);
        std::uint16_t v = static_cast<std::uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t hi = u16();
        return hi << 16 | u16();
    }
    const std::uint8_t *take(std::size_t k) {
        need(k);
        auto p = d_ + pos_;
        pos_ += k;
        return p;
    }
    void skip(std::size_t k) { take(k); }

    // A possibly compressed name. Each pointer must go strictly backwards, so a chain ends.
    std::string name() {
        std::string out;
        std::size_t at = pos_, wire_len = 0;
        bool jumped = false;
        for (int labels = 0;; ++labels) {
            if (at >= n_) throw WireError("truncated name");
            if (labels > 127) throw WireError("name has too many labels");
            const std::uint8_t len = d_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= n_) throw WireError("truncated pointer");
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | d_[at + 1];
                if (target >= at) throw WireError("compression pointer does not point backwards");
                if (!jumped) pos_ = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if (len & 0xC0) throw WireError("unknown label type");
            if (len == 0) {
                if (!jumped) pos_ = at + 1;
                break;
            }
            if (at + 1 + len > n_) throw WireError("truncated label");
            wire_len += len + 1u;
            if (wire_len > 255) throw WireError("name too long");
            if (!out.empty()) out.push_back('.');
            for (std::size_t i = 0; i < len; ++i) {
                const unsigned char c = d_[at + 1 + i];
                if (c == '.' || c == '\\') {
                    out.push_back('\\');
                    out.push_back(static_cast<char>(c));
                } else if (c <= 0x20 || c >= 0x7F) {
                    char esc[5];
                    std::snprintf(esc, sizeof esc, "\\%03u", c);
                    out += esc;
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            at += 1u + len;
        }
        return out;
    }

private:
    const std::uint8_t *d_;
    std::size_t n_, pos_ = 0;
};

std::string ip_text(const std::uint8_t *p, std::size_t n) {
    char buf[64];
    if (n == 4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
        return buf;
    }
    // RFC 5952: lower case, longest run of zero groups (two or more) as "::".
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

std::string fqdn(std::string n) { return n + "."; }

Record read_record(Reader &r) {
    Record rec;
    rec.name = r.name();
    rec.type = r.u16();
    rec.klass = r.u16();
    rec.ttl = r.u32();
    if (rec.ttl > 0x7FFFFFFF) rec.ttl = 0;  // RFC 2181: a TTL with the top bit set counts as zero
    const std::uint16_t rdlen = r.u16();
    r.need(rdlen);
    const std::size_t end = r.pos() + rdlen;
    auto check_end = [&] {
        if (r.pos() != end) throw WireError("record data length does not match its content");
    };
    switch (rec.type) {
    case kA:
    case kAAAA: {
        const std::size_t want = rec.type == kA ? 4 : 16;
        if (rdlen != want) throw WireError("address record of the wrong size");
        const auto *p = r.take(want);
        rec.raw.assign(p, p + want);
        rec.data = ip_text(p, want);
        break;
    }
    case kCNAME:
    case kNS:
    case kPTR:
        rec.data = fqdn(r.name());
        check_end();
        break;
    case kMX: {
        const auto pref = r.u16();
        rec.data = std::to_string(pref) + " " + fqdn(r.name());
        check_end();
        break;
    }
    case kSOA: {
        std::string mname = r.name(), rname = r.name();
        std::uint32_t f[5];
        for (auto &v : f) v = r.u32();
        check_end();
        rec.soa_minimum = f[4];
        rec.data = fqdn(mname) + " " + fqdn(rname);
        for (auto v : f) rec.data += " " + std::to_string(v);
        break;
    }
    case kTXT: {
        while (r.pos() < end) {
            const std::uint8_t len = r.u8();
            if (r.pos() + len > end) throw WireError("TXT string past its record");
            const auto *p = r.take(len);
            if (!rec.data.empty()) rec.data.push_back(' ');
            rec.data.push_back('"');
            for (std::size_t i = 0; i < len; ++i) {
                const unsigned char c = p[i];
                if (c == '"' || c == '\\') rec.data.push_back('\\');
                if (c < 0x20 || c >= 0x7F) {
                    char esc[5];
                    std::snprintf(esc, sizeof esc, "\\%03u", c);
                    rec.data += esc;
                } else {
                    rec.data.push_back(static_cast<char>(c));
                }
            }
            rec.data.push_back('"');
        }
        break;
    }
    default: {
        const auto *p = r.take(rdlen);
        static const char hex[] = "0123456789abcdef";
        rec.data = "\\# " + std::to_string(rdlen);
        if (rdlen) rec.data.push_back(' ');
        for (std::size_t i = 0; i < rdlen; ++i) {
            rec.data.push_back(hex[p[i] >> 4]);
            rec.data.push_back(hex[p[i] & 15]);
        }
    }
    }
    return rec;
}

}  // namespace

Bytes encode_query(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t udp_size) {
    Bytes b;
    b.reserve(32 + name.size());
    put16(b, id);
    put16(b, 0x0100);  // RD
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    put16(b, udp_size ? 1 : 0);
    put_name(b, name);
    put16(b, type);
    put16(b, 1);
    if (udp_size) {
        b.push_back(0);  // root
        put16(b, kOPT);
        put16(b, udp_size);
        put32(b, 0);
        put16(b, 0);
    }
    return b;
}

Bytes encode_message(const Message &m) {
    Bytes b;
    put16(b, m.id);
    std::uint16_t flags = static_cast<std::uint16_t>((m.qr ? 0x8000 : 0) | (m.opcode & 15) << 11 | (m.aa ? 0x400 : 0) |
                                                     (m.tc ? 0x200 : 0) | (m.rd ? 0x100 : 0) | (m.ra ? 0x80 : 0) |
                                                     (m.ad ? 0x20 : 0) | (m.cd ? 0x10 : 0) | (m.rcode & 15));
    put16(b, flags);
    put16(b, static_cast<std::uint16_t>(m.questions.size()));
    put16(b, static_cast<std::uint16_t>(m.answers.size()));
    put16(b, static_cast<std::uint16_t>(m.authority.size()));
    put16(b, static_cast<std::uint16_t>(m.additional.size()));
    for (auto &q : m.questions) {
        put_name(b, q.name);
        put16(b, q.type);
        put16(b, q.klass);
    }
    for (auto *sec : {&m.answers, &m.authority, &m.additional})
        for (auto &r : *sec) {
            put_name(b, r.name);
            put16(b, r.type);
            put16(b, r.klass);
            put32(b, r.ttl);
            Bytes rd;
            if (r.type == kA || r.type == kAAAA) {
                rd = r.raw;
            } else if (r.type == kCNAME || r.type == kNS || r.type == kPTR) {
                put_name(rd, r.data);
            } else if (r.type == kSOA) {
                // Only the negative-caching minimum matters to readers of this encoder.
                put_name(rd, "ns.invalid");
                put_name(rd, "hostmaster.invalid");
                for (int i = 0; i < 4; ++i) put32(rd, 0);
                put32(rd, r.soa_minimum);
            } else {
                rd = r.raw;
            }
            put16(b, static_cast<std::uint16_t>(rd.size()));
            b.insert(b.end(), rd.begin(), rd.end());
        }
    return b;
}

Message parse_message(const std::uint8_t *data, std::size_t size) {
    Reader r(data, size);
    Message m;
    m.id = r.u16();
    const std::uint16_t flags = r.u16();
    m.qr = flags & 0x8000;
    m.opcode = static_cast<std::uint8_t>(flags >> 11 & 15);
    m.aa = flags & 0x400;
    m.tc = flags & 0x200;
    m.rd = flags & 0x100;
    m.ra = flags & 0x80;
    m.ad = flags & 0x20;
    m.cd = flags & 0x10;
    m.rcode = static_cast<std::uint8_t>(flags & 15);
    const std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    // Each question takes at least 5 bytes and each record 11: counts beyond that are lies, and
    // refusing them up front keeps a short packet from reserving much.
    if (static_cast<std::size_t>(qd) * 5 + (static_cast<std::size_t>(an) + ns + ar) * 11 > size)
        throw WireError("section counts exceed the message");
    m.questions.reserve(qd);
    for (int i = 0; i < qd; ++i) {
        Question q;
        q.name = r.name();
        q.type = r.u16();
        q.klass = r.u16();
        m.questions.push_back(std::move(q));
    }
    for (auto [count, sec] : {std::pair{an, &m.answers}, {ns, &m.authority}, {ar, &m.additional}}) {
        sec->reserve(count);
        for (int i = 0; i < count; ++i) {
            Record rec = read_record(r);
            if (rec.type == kOPT) {
                // EDNS extended rcode bits live in the OPT TTL.
                m.rcode = static_cast<std::uint8_t>(m.rcode | ((rec.ttl >> 24) & 0xFF) << 4);
                continue;
            }
            sec->push_back(std::move(rec));
        }
    }
    return m;
}

std::string canonical_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

namespace {
constexpr std::pair<std::uint16_t, std::string_view> kTypes[] = {
    {kA, "A"},       {kNS, "NS"},   {kCNAME, "CNAME"}, {kSOA, "SOA"},     {kPTR, "PTR"}, {kMX, "MX"},  {kTXT, "TXT"},
    {kAAAA, "AAAA"}, {kSRV, "SRV"}, {kOPT, "OPT"},     {kHTTPS, "HTTPS"}, {kANY, "ANY"}, {64, "SVCB"},
};
}  // namespace

std::optional<std::uint16_t> type_from_text(std::string_view text) {
    std::string up(text);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    for (auto &[v, n] : kTypes)
        if (n == up) return v;
    if (!up.empty() && up.size() <= 5 &&
        std::all_of(up.begin(), up.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const unsigned long v = std::stoul(up);
        if (v <= 0xFFFF) return static_cast<std::uint16_t>(v);
    }
    return std::nullopt;
}

std::string type_text(std::uint16_t type) {
    for (auto &[v, n] : kTypes)
        if (v == type) return std::string(n);
    return "TYPE" + std::to_string(type);
}

}  // namespace clash::dns
