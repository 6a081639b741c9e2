// v2ray's geosite.dat: a protobuf GeoSiteList. Only the fields GEOSITE rules need are read:
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Attribute   { string key = 1; ... }
//   Type        { Plain = 0 (keyword); Regex = 1; Domain = 2 (the domain and its subdomains); Full = 3 }
// Anything else is skipped by wire type, so newer files still read.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"
#include "rules/rule_text.hpp"

#include <cstdint>

namespace clash::rules {

namespace {

struct Reader {
    std::string_view data;
    std::size_t pos = 0;

    bool done() const { return pos >= data.size(); }

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= data.size()) throw ConfigError("geosite: truncated varint");
            auto b = static_cast<std::uint8_t>(data[pos++]);
            v |= std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return v;
        }
        throw ConfigError("geosite: varint too long");
    }

    std::string_view bytes() {
        auto n = varint();
        if (n > data.size() - pos) throw ConfigError("geosite: field runs past the end");
        auto out = data.substr(pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        return out;
    }

    // Skips a field of `wire` type that this reader does not use.
    void skip(unsigned wire) {
        switch (wire) {
        case 0: varint(); break;
        case 1: advance(8); break;
        case 2: bytes(); break;
        case 5: advance(4); break;
        default: throw ConfigError("geosite: unknown wire type " + std::to_string(wire));
        }
    }

    void advance(std::size_t n) {
        if (n > data.size() - pos) throw ConfigError("geosite: field runs past the end");
        pos += n;
    }
};

struct Domain {
    std::uint64_t type = 0;
    std::string_view value;
    std::vector<std::string_view> attrs;
};

Domain read_domain(std::string_view msg) {
    Domain d;
    Reader r{msg};
    while (!r.done()) {
        auto tag = r.varint();
        auto field = tag >> 3;
        auto wire = static_cast<unsigned>(tag & 7);
        if (field == 1 && wire == 0) d.type = r.varint();
        else if (field == 2 && wire == 2) d.value = r.bytes();
        else if (field == 3 && wire == 2) {
            Reader a{r.bytes()};
            while (!a.done()) {
                auto atag = a.varint();
                if ((atag >> 3) == 1 && (atag & 7) == 2) d.attrs.push_back(a.bytes());
                else a.skip(static_cast<unsigned>(atag & 7));
            }
        } else {
            r.skip(wire);
        }
    }
    return d;
}

}  // namespace

std::map<std::string, RuleSet> read_geosite(std::string_view data, const std::set<std::string> &wanted) {
    // "cn@ads" -> code "cn", attribute "ads"
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_code;
    for (auto &w : wanted) {
        auto at = w.find('@');
        by_code[detail::lower_ascii(w.substr(0, at))].emplace_back(w, at == std::string::npos ? "" : w.substr(at + 1));
    }
    std::map<std::string, RuleSet> out;
    Reader list{data};
    while (!list.done()) {
        auto tag = list.varint();
        if ((tag >> 3) != 1 || (tag & 7) != 2) {
            list.skip(static_cast<unsigned>(tag & 7));
            continue;
        }
        Reader site{list.bytes()};
        std::string code;
        std::vector<std::string_view> domains;
        while (!site.done()) {
            auto t = site.varint();
            auto field = t >> 3;
            auto wire = static_cast<unsigned>(t & 7);
            if (field == 1 && wire == 2) code = detail::lower_ascii(site.bytes());
            else if (field == 2 && wire == 2) domains.push_back(site.bytes());
            else site.skip(wire);
        }
        auto it = by_code.find(code);
        if (it == by_code.end()) continue;
        for (auto &wanted_entry : it->second) {
            const std::string &name = wanted_entry.first, &attr = wanted_entry.second;
            auto &set = out[name];
            set.behavior = Behavior::Classical;
            for (auto msg : domains) {
                auto d = read_domain(msg);
                if (!attr.empty() && std::none_of(d.attrs.begin(), d.attrs.end(),
                                                  [&](auto a) { return detail::lower_ascii(a) == attr; }))
                    continue;
                const char *kind = nullptr;
                switch (d.type) {
                case 0: kind = "DOMAIN-KEYWORD,"; break;
                case 1: kind = "DOMAIN-REGEX,"; break;
                case 2: kind = "DOMAIN-SUFFIX,"; break;
                case 3: kind = "DOMAIN,"; break;
                default: break;
                }
                std::string entry = std::string(kind ? kind : "?,") + std::string(d.value);
                // A value holding a comma would read as options; such an entry cannot be a host.
                bool ok = kind && !d.value.empty() && d.value.find(',') == std::string_view::npos;
                if (ok) {
                    try {
                        parse_rule_entry(entry);
                    } catch (const std::runtime_error &) { ok = false; }
                }
                if (ok) {
                    set.entries.push_back(std::move(entry));
                } else {
                    set.rejected.push_back(std::move(entry));
                    set.rejected_why.push_back("unreadable geosite entry");
                }
            }
        }
    }
    return out;
}

}  // namespace clash::rules
