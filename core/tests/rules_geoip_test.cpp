// GEOIP through libmaxminddb on a Country database this test writes itself: the MaxMind DB format
// is a binary search tree over address bits, a data section of typed values and a metadata map.
#include "net/upath.hpp"
#include "rules/rule_engine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>

namespace clash::rules {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;

// A minimal writer: IPv6 tree (IPv4 under ::/96), 24-bit records, disjoint prefixes only.
class MmdbWriter {
public:
    // "1.2.0.0/16" or "2001:db8::/32" -> {"country": {"iso_code": code}}
    void add(const std::string &cidr, const std::string &iso_code) {
        auto slash = cidr.find('/');
        auto addr = make_address(cidr.substr(0, slash));
        int bits = std::stoi(cidr.substr(slash + 1));
        std::array<unsigned char, 16> key{};
        if (addr.is_v4()) {
            auto b = addr.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), key.begin() + 12);
            bits += 96;
        } else {
            auto b = addr.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), key.begin());
        }
        int data = data_for(iso_code);
        int node = 0;
        for (int i = 0; i < bits; ++i) {
            int bit = (key[i / 8] >> (7 - i % 8)) & 1;
            Record &rec = nodes_[node][bit];
            if (i == bits - 1) {
                if (rec.kind != Record::Empty) throw std::logic_error("overlapping prefix " + cidr);
                rec = {Record::Data, data};
                return;
            }
            if (rec.kind == Record::Data) throw std::logic_error("overlapping prefix " + cidr);
            if (rec.kind == Record::Empty) {
                rec = {Record::Node, static_cast<int>(nodes_.size())};
                nodes_.emplace_back();
            }
            node = nodes_[node][bit].value;
        }
    }

    std::string bytes() const {
        const auto node_count = static_cast<std::uint32_t>(nodes_.size());
        std::string out;
        for (const auto &node : nodes_) {
            for (const auto &rec : node) {
                std::uint32_t v = rec.kind == Record::Empty  ? node_count
                                  : rec.kind == Record::Node ? static_cast<std::uint32_t>(rec.value)
                                                             : node_count + 16 + offsets_[rec.value];
                out += static_cast<char>(v >> 16);
                out += static_cast<char>(v >> 8);
                out += static_cast<char>(v);
            }
        }
        out.append(16, '\0');
        out += data_;
        out += "\xAB\xCD\xEFMaxMind.com";
        map(out, 9);
        str(out, "binary_format_major_version"), uint(out, 5, 2);
        str(out, "binary_format_minor_version"), uint(out, 5, 0);
        str(out, "build_epoch"), uint(out, 9, 1765756800);
        str(out, "database_type"), str(out, "Test-Country");
        str(out, "description"), map(out, 1), str(out, "en"), str(out, "rules test");
        str(out, "ip_version"), uint(out, 5, 6);
        str(out, "languages"), control(out, 11, 1), str(out, "en");
        str(out, "node_count"), uint(out, 6, node_count);
        str(out, "record_size"), uint(out, 5, 24);
        return out;
    }

private:
    struct Record {
        enum Kind { Empty, Node, Data } kind = Empty;
        int value = 0;
    };

    static void control(std::string &out, int type, std::size_t size) {
        unsigned char first = type <= 7 ? static_cast<unsigned char>(type << 5) : 0;
        std::string tail;
        if (type > 7) tail += static_cast<char>(type - 7);
        if (size < 29) {
            first |= static_cast<unsigned char>(size);
        } else if (size < 29 + 256) {
            first |= 29;
            tail += static_cast<char>(size - 29);
        } else {
            throw std::logic_error("value too long for this writer");
        }
        out += static_cast<char>(first);
        out += tail;
    }
    static void str(std::string &out, const std::string &s) {
        control(out, 2, s.size());
        out += s;
    }
    static void map(std::string &out, std::size_t pairs) { control(out, 7, pairs); }
    static void uint(std::string &out, int type, std::uint64_t v) {
        std::string b;
        for (; v; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xff));
        control(out, type, b.size());
        out += b;
    }

    int data_for(const std::string &code) {
        for (std::size_t i = 0; i < codes_.size(); ++i)
            if (codes_[i] == code) return static_cast<int>(i);
        codes_.push_back(code);
        offsets_.push_back(static_cast<std::uint32_t>(data_.size()));
        map(data_, 1);
        str(data_, "country");
        map(data_, 1);
        str(data_, "iso_code");
        str(data_, code);
        return static_cast<int>(codes_.size() - 1);
    }

    std::vector<std::array<Record, 2>> nodes_ = std::vector<std::array<Record, 2>>(1);
    std::vector<std::string> codes_;
    std::vector<std::uint32_t> offsets_;
    std::string data_;
};

class TempFile {
public:
    explicit TempFile(const std::string &content) {
        path_ = (fs::temp_directory_path() /
                 ("rules_geoip_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                  std::to_string(counter_++) + ".mmdb"))
                    .string();
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

std::string country_db() {
    MmdbWriter w;
    w.add("1.2.0.0/16", "CN");
    w.add("8.8.8.0/24", "US");
    w.add("10.0.0.0/8", "ZZ");  // private ranges must answer LAN even if a database says otherwise
    w.add("2001:db8::/32", "jp");
    w.add("203.0.113.128/25", "AU");
    return w.bytes();
}

struct GeoCase {
    const char *ip;
    const char *with_db;
    const char *without_db;
};

const std::vector<GeoCase> kGeoCases = {
    {"1.2.3.4", "CN", ""},
    {"1.2.255.255", "CN", ""},
    {"1.3.0.0", "", ""},
    {"8.8.8.8", "US", ""},
    {"8.8.9.8", "", ""},
    {"::ffff:8.8.8.8", "US", ""},
    {"203.0.113.200", "AU", ""},
    {"203.0.113.100", "", ""},
    {"2001:db8:1234::1", "JP", ""},
    {"2001:db9::1", "", ""},
    {"10.20.30.40", "LAN", "LAN"},
    {"127.0.0.1", "LAN", "LAN"},
    {"172.16.0.1", "LAN", "LAN"},
    {"172.31.255.255", "LAN", "LAN"},
    {"172.32.0.1", "", ""},
    {"192.168.1.1", "LAN", "LAN"},
    {"169.254.1.1", "LAN", "LAN"},
    {"::ffff:192.168.0.1", "LAN", "LAN"},
    {"::1", "LAN", "LAN"},
    {"fe80::1", "LAN", "LAN"},
    {"fd12:3456::1", "LAN", "LAN"},
    {"fc00::1", "LAN", "LAN"},
    {"fec0::1", "", ""},
    {"0.0.0.0", "", ""},
};

TEST(GeoIp, CountryFromGeneratedDatabase) {
    TempFile db(country_db());
    auto geo = open_geoip(db.path());
    ASSERT_TRUE(geo->has_database());
    for (const auto &c : kGeoCases) EXPECT_EQ(geo->country(make_address(c.ip)), c.with_db) << c.ip;
}

// The engine hands libmaxminddb a UTF-8 path; a home folder with a non-ASCII name must work.
TEST(GeoIp, OpensUnderNonAsciiFolder) {
    const auto dir =
        fs::temp_directory_path() / u8path("geoip_\xe5\xae\xb6_\xc3\xbc_" +
                                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    std::ofstream(dir / "Country.mmdb", std::ios::binary) << country_db();
    auto geo = open_geoip(path_utf8(dir / "Country.mmdb"));
    EXPECT_TRUE(geo->has_database());
    EXPECT_EQ(geo->country(make_address("8.8.8.8")), "US");
    geo.reset();  // Windows cannot delete a file that is still mapped
    fs::remove_all(dir);
}

TEST(GeoIp, MissingOrBrokenDatabaseStillAnswersLan) {
    TempFile garbage(std::string(4096, '\x5a'));
    std::string truncated = country_db();
    truncated.resize(truncated.size() - 20);  // cuts into the metadata
    TempFile cut(truncated);
    for (const std::string &path :
         {std::string("/nonexistent/Country.mmdb"), garbage.path(), cut.path(), std::string()}) {
        auto geo = open_geoip(path);
        ASSERT_NE(geo, nullptr) << path;
        EXPECT_FALSE(geo->has_database()) << path;
        for (const auto &c : kGeoCases)
            EXPECT_EQ(geo->country(make_address(c.ip)), c.without_db) << path << " " << c.ip;
    }
}

TEST(GeoIp, RulesMatchThroughTheDatabase) {
    TempFile db(country_db());
    std::vector<Rule> rules;
    for (const char *line : {"GEOIP,LAN,Direct", "GEOIP,jp,Japan", "GEOIP,CN,China", "MATCH,Proxy"})
        rules.push_back(parse_rule(line));
    RuleEngine engine(rules, {}, open_geoip(db.path()));
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"1.2.3.4", "China"},   {"::ffff:1.2.3.4", "China"}, {"2001:db8::8", "Japan"},
        {"10.0.0.1", "Direct"}, {"8.8.8.8", "Proxy"},        {"fe80::2", "Direct"},
    };
    for (auto [ip, policy] : cases) {
        Metadata md;
        md.dst_ip = make_address(ip);
        auto res = engine.match(md);
        ASSERT_LT(res.index, rules.size()) << ip;
        EXPECT_EQ(rules[res.index].policy, policy) << ip;
    }
}

}  // namespace
}  // namespace clash::rules
