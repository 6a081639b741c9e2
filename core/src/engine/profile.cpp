#include "engine/profile.hpp"

#include "engine/json_text.hpp"
#include "outbound/policies.hpp"
#include "net/upath.hpp"
#include "rules/rule_text.hpp"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

namespace clash {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

template <class T>
T get(const YAML::Node &root, const char *key, T def) {
    auto n = root[key];
    if (!n || n.IsNull()) return def;
    try {
        return n.as<T>();
    } catch (const YAML::Exception &) {
        throw ConfigError(std::string("'") + key + "' has a wrong type (line " + std::to_string(n.Mark().line + 1) +
                          ")");
    }
}

int get_port(const YAML::Node &root, const char *key) {
    int v = get<int>(root, key, 0);
    if (v < 0 || v > 65535) throw ConfigError(std::string("'") + key + "' is not a port: " + std::to_string(v));
    return v;
}

std::string read_file(const std::string &path) {
    std::ifstream in(u8path(path), std::ios::binary);
    if (!in) throw ConfigError("cannot read '" + path + "'");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string parse_mode(std::string_view text) {
    auto m = lower(text);
    if (m != "rule" && m != "global" && m != "direct") throw ConfigError("invalid mode '" + std::string(text) + "'");
    return m;
}

std::string parse_log_level(std::string_view text) {
    auto l = lower(text);
    if (l != "debug" && l != "info" && l != "warning" && l != "error" && l != "silent")
        throw ConfigError("invalid log-level '" + std::string(text) + "'");
    return l;
}

std::string path_in_home(const std::string &home, const std::string &rel) {
    fs::path base = fs::weakly_canonical(fs::absolute(u8path(home)));
    fs::path p = u8path(rel).is_absolute() ? u8path(rel) : base / u8path(rel);
    p = fs::weakly_canonical(p);
    auto [b, _] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    if (b != base.end()) throw ConfigError("path '" + rel + "' is outside the home directory");
    return path_utf8(p);
}

namespace {

using rules::detail::trim;

// A group's or provider's `filter` / `exclude-filter` / `exclude-type` over proxy names and types.
// Filters are RE2 patterns, several joined by '`'; a pattern RE2 cannot read (look-arounds) keeps
// nothing, with a note, so a group never takes proxies its filter meant to leave out.
struct NameFilter {
    std::vector<std::unique_ptr<re2::RE2>> keep, drop;
    std::set<std::string> drop_types;  // lower-case
    bool keep_none = false;

    static std::vector<std::unique_ptr<re2::RE2>> compile(const std::string &text, const std::string &where,
                                                          const char *key, std::vector<std::string> &notes,
                                                          bool &broken) {
        std::vector<std::unique_ptr<re2::RE2>> out;
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto end = text.find('`', pos);
            auto part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() + 1 : end + 1;
            if (part.empty()) continue;
            re2::RE2::Options o;
            o.set_log_errors(false);
            o.set_max_mem(rules::detail::kRegexMaxMem);
            auto re = std::make_unique<re2::RE2>(part, o);
            if (!re->ok()) {
                notes.push_back(where + ": " + key + " '" + part + "' is not supported (" + re->error() +
                                "); it matches nothing");
                broken = true;
                continue;
            }
            out.push_back(std::move(re));
        }
        return out;
    }

    static NameFilter read(const YAML::Node &n, const std::string &where, std::vector<std::string> &notes) {
        NameFilter f;
        auto text = [&](const char *key) {
            auto v = n[key];
            return v && v.IsScalar() ? v.as<std::string>() : std::string();
        };
        bool broken_keep = false, broken_drop = false;
        f.keep = compile(text("filter"), where, "filter", notes, broken_keep);
        f.drop = compile(text("exclude-filter"), where, "exclude-filter", notes, broken_drop);
        f.keep_none = broken_keep || broken_drop;
        auto types = text("exclude-type");
        std::size_t pos = 0;
        while (pos <= types.size()) {
            auto end = types.find('|', pos);
            auto part = std::string(
                trim(std::string_view(types).substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
            pos = end == std::string::npos ? types.size() + 1 : end + 1;
            if (!part.empty()) f.drop_types.insert(lower(part));
        }
        return f;
    }

    bool any() const { return !keep.empty() || !drop.empty() || !drop_types.empty() || keep_none; }

    bool accepts(const Outbound &o) const {
        if (keep_none) return false;
        if (!keep.empty() &&
            std::none_of(keep.begin(), keep.end(), [&](auto &re) { return re2::RE2::PartialMatch(o.name(), *re); }))
            return false;
        if (std::any_of(drop.begin(), drop.end(), [&](auto &re) { return re2::RE2::PartialMatch(o.name(), *re); }))
            return false;
        return !drop_types.count(lower(o.type()));
    }
};

// Cipher spellings some subscription formats use for the Shadowsocks AEAD ciphers.
void canonical_ss_cipher(YAML::Node &p) {
    static const std::map<std::string, std::string> kAliases = {{"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
                                                                {"aead_aes_128_gcm", "aes-128-gcm"},
                                                                {"aead_aes_256_gcm", "aes-256-gcm"}};
    auto type = p["type"];
    auto cipher = p["cipher"];
    if (!type || !type.IsScalar() || lower(type.as<std::string>()) != "ss" || !cipher || !cipher.IsScalar()) return;
    if (auto it = kAliases.find(lower(cipher.as<std::string>())); it != kAliases.end()) p["cipher"] = it->second;
}

// Sections that change what a profile does and that this core does not serve.
void note_unserved_sections(const YAML::Node &root, Profile &prof) {
    auto enabled = [](const YAML::Node &n) {
        if (!n || n.IsNull()) return false;
        if (!n.IsMap()) return true;
        auto e = n["enable"];
        if (!e) return true;
        try {
            return e.as<bool>();
        } catch (const YAML::Exception &) { return true; }
    };
    for (const char *key : {"tun", "sniffer"})
        if (enabled(root[key])) {
            auto text = std::string("section '") + key + "' is not served by this core; ignored";
            prof.notes.push_back(text);
            prof.skipped.push_back(text);
        }
    for (const char *key : {"listeners", "tunnels"}) {
        auto n = root[key];
        if (n && !n.IsNull() && (!n.IsSequence() || n.size() > 0)) {
            auto text = std::string("section '") + key + "' is not served by this core; ignored";
            prof.notes.push_back(text);
            prof.skipped.push_back(text);
        }
    }
}

// Options of a proxy or group that steer its traffic and that this core does not honour: what a
// user must be told, since the traffic leaves another way than the profile says.
std::vector<std::string> unhonoured_options(const YAML::Node &n, bool group) {
    std::vector<std::string> out;
    if (!n.IsMap()) return out;
    auto given = [&](const char *k) {
        auto v = n[k];
        return v && !v.IsNull() && !(v.IsScalar() && v.Scalar().empty());
    };
    auto on = [&](const char *k) {
        if (!given(k)) return false;
        try {
            return n[k].as<bool>();
        } catch (const YAML::Exception &) { return true; }
    };
    auto text = [&](const char *k) { return n[k].IsScalar() ? lower(n[k].Scalar()) : std::string(); };
    if (given("interface-name")) out.push_back("'interface-name' is not honoured: connections are not bound to it");
    if (given("routing-mark")) out.push_back("'routing-mark' is not honoured: connections are not marked");
    if (group) {
        if (on("disable-udp")) out.push_back("'disable-udp' is not honoured: UDP still goes through it");
    } else {
        if (given("ip-version") && text("ip-version") != "dual")
            out.push_back("'ip-version' is not honoured: the server is reached over either family");
        if (on("udp-over-tcp")) out.push_back("'udp-over-tcp' is not honoured: UDP goes as UDP");
    }
    return out;
}

// `expected-status`; any status when absent.
StatusSet expected_status(const YAML::Node &n, const std::string &where) {
    auto v = n["expected-status"];
    if (!v || v.IsNull()) return {};
    auto set = v.IsScalar() ? StatusSet::parse(v.Scalar()) : std::nullopt;
    if (!set)
        throw ConfigError(where + "'expected-status' is not a status list such as 204 or 200/302/400-503 (line " +
                          std::to_string(v.Mark().line + 1) + ")");
    return *set;
}

// One warning per option and list, naming the entries, so a long provider list stays readable.
class UnhonouredNotes {
public:
    void add(const std::string &list, const std::string &entry, const std::vector<std::string> &what) {
        for (const auto &w : what) {
            auto key = list + "\n" + w;
            auto [it, fresh] = index_.emplace(key, seen_.size());
            if (fresh) seen_.push_back({list, w, {}});
            seen_[it->second].entries.push_back(entry);
        }
    }
    // Entries dropped since they were read are left out.
    void flush(Profile &prof) {
        for (auto &s : seen_) {
            std::erase_if(s.entries, [&](const std::string &e) { return !prof.by_name.count(e); });
            if (s.entries.empty()) continue;
            std::string names;
            for (std::size_t i = 0; i < s.entries.size() && i < 3; ++i) names += (i ? ", '" : "'") + s.entries[i] + "'";
            if (s.entries.size() > 3) names += " and " + std::to_string(s.entries.size() - 3) + " more";
            auto text = s.list + " " + names + ": " + s.what;
            prof.notes.push_back(text);
            prof.skipped.push_back(std::move(text));
        }
        seen_.clear();
        index_.clear();
    }

private:
    struct Seen {
        std::string list, what;
        std::vector<std::string> entries;
    };
    std::vector<Seen> seen_;
    std::map<std::string, std::size_t> index_;
};

// The same for the profile as a whole, and for who may use its inbounds.
void note_unhonoured_general(const YAML::Node &root, Profile &prof) {
    auto note = [&](std::string text) {
        prof.notes.push_back(text);
        prof.skipped.push_back(std::move(text));
    };
    auto given = [&](const char *k) {
        auto v = root[k];
        return v && !v.IsNull() && !(v.IsScalar() && v.Scalar().empty()) && !(v.IsSequence() && v.size() == 0);
    };
    if (given("interface-name")) note("'interface-name' is not honoured: connections are not bound to it");
    if (given("routing-mark")) note("'routing-mark' is not honoured: connections are not marked");
    if (given("lan-allowed-ips")) {
        // The default, everyone, is what this core does anyway.
        bool everyone = false;
        if (auto v = root["lan-allowed-ips"]; v.IsSequence())
            for (auto e : v) everyone = everyone || (e.IsScalar() && e.Scalar() == "0.0.0.0/0");
        if (!everyone) note("'lan-allowed-ips' is not honoured: every address that reaches the listeners is served");
    }
    if (given("lan-disallowed-ips"))
        note("'lan-disallowed-ips' is not honoured: every address that reaches the listeners is served");
    if (given("skip-auth-prefixes"))
        note("'skip-auth-prefixes' is not honoured: those addresses must authenticate too");
}

}  // namespace

std::optional<PlainRules> read_plain_rules(std::string_view yaml) {
    struct Line {
        std::string_view raw;    // without the line break and a trailing CR
        std::size_t begin, end;  // of the raw line incl. its break, in `yaml`
    };
    auto next_line = [&](std::size_t pos) {
        auto nl = yaml.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? yaml.size() : nl + 1;
        std::string_view raw = yaml.substr(pos, (nl == std::string_view::npos ? yaml.size() : nl) - pos);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        return Line{raw, pos, end};
    };
    auto blank_or_comment = [](std::string_view raw) {
        auto t = trim(raw);
        return t.empty() || t.front() == '#';
    };
    // Column-0 lines that could hide the block inside something else (several documents,
    // directives, a flow collection or quoted scalar spanning lines) or a second `rules:`.
    auto suspicious_top = [](std::string_view raw) {
        if (raw.empty()) return false;
        if (raw.rfind("---", 0) == 0 || raw.rfind("...", 0) == 0) return true;
        return std::string_view("%]}\"'\t").find(raw.front()) != std::string_view::npos || trim(raw) == "rules:";
    };

    std::size_t block_begin = std::string_view::npos, block_end = 0;
    int line_no = 0;
    std::size_t pos = 0;
    for (; pos < yaml.size();) {
        Line l = next_line(pos);
        ++line_no;
        pos = l.end;
        if (trim(l.raw) == "rules:" && l.raw.front() == 'r') {
            block_begin = l.begin;
            break;
        }
        if (suspicious_top(l.raw)) return std::nullopt;
    }
    if (block_begin == std::string_view::npos) return std::nullopt;

    PlainRules out;
    std::size_t indent = std::string_view::npos;
    block_end = pos;
    for (; pos < yaml.size();) {
        Line l = next_line(pos);
        if (blank_or_comment(l.raw)) {
            ++line_no;
            pos = l.end;
            // Comments and blank lines after the last item belong to what follows.
            continue;
        }
        const std::size_t at = l.raw.find_first_not_of(' ');
        if (l.raw.find('\t') != std::string_view::npos) return std::nullopt;
        if (at == 0 && l.raw.front() != '-') break;  // the next top-level key
        if (indent == std::string_view::npos) indent = at;
        if (at != indent || l.raw.size() < at + 3 || l.raw[at] != '-' || l.raw[at + 1] != ' ') return std::nullopt;
        auto item = rules::detail::plain_list_item(trim(l.raw.substr(at + 2)));
        if (!item) return std::nullopt;
        ++line_no;
        out.items.push_back({std::string(*item), line_no});
        pos = l.end;
        block_end = pos;
    }
    for (; pos < yaml.size();) {
        Line l = next_line(pos);
        pos = l.end;
        if (suspicious_top(l.raw)) return std::nullopt;
    }
    // Line breaks stay, so yaml-cpp's line numbers for the rest still match the file.
    out.rest.reserve(yaml.size() - (block_end - block_begin) + out.items.size() + 2);
    out.rest.append(yaml.substr(0, block_begin));
    for (char c : yaml.substr(block_begin, block_end - block_begin))
        if (c == '\n') out.rest.push_back('\n');
    out.rest.append(yaml.substr(block_end));
    return out;
}

namespace {

// YAML merge keys (`<<: *base` or `<<: [*a, *b]`), which yaml-cpp leaves as a plain "<<" key: the
// map gains the base's keys it does not set itself. Aliases share nodes, so each node is visited
// once (by its place in the text) and nothing is copied: an alias bomb stays small.
void resolve_merges(YAML::Node node, std::set<std::pair<int, int>> &seen, int depth) {
    if (!node.IsMap() && !node.IsSequence()) return;
    if (depth > 200) throw ConfigError("line " + std::to_string(node.Mark().line + 1) + ": nested too deeply");
    if (!node.Mark().is_null() && !seen.emplace(node.Mark().pos, static_cast<int>(node.Type())).second) return;
    if (node.IsSequence()) {
        for (auto item : node) resolve_merges(item, seen, depth + 1);
        return;
    }
    std::vector<YAML::Node> bases;
    for (auto it = node.begin(); it != node.end(); ++it) {
        resolve_merges(it->second, seen, depth + 1);
        if (!it->first.IsScalar() || it->first.Scalar() != "<<" || it->first.Tag() == "!") continue;
        const YAML::Node v = it->second;
        if (v.IsMap()) bases.push_back(v);
        else if (v.IsSequence())
            for (auto b : v) bases.push_back(b);
        for (auto &b : bases)
            if (!b.IsMap())
                throw ConfigError("line " + std::to_string(it->first.Mark().line + 1) + ": '<<' must name a mapping");
    }
    if (bases.empty()) return;
    node.remove("<<");
    const YAML::Node &own = node;
    for (auto &b : bases)
        for (auto kv = b.begin(); kv != b.end(); ++kv) {
            if (!kv->first.IsScalar()) continue;
            if (!own[kv->first.Scalar()]) node.force_insert(kv->first, kv->second);
        }
}

// A key written twice at the top level: yaml-cpp would keep one silently.
void refuse_duplicate_keys(const YAML::Node &root) {
    std::map<std::string, int> first;
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (!it->first.IsScalar()) continue;
        const int line = it->first.Mark().line + 1;
        auto [at, fresh] = first.emplace(it->first.Scalar(), line);
        if (!fresh)
            throw ConfigError("line " + std::to_string(line) + ": '" + it->first.Scalar() +
                              "' is set twice (first at line " + std::to_string(at->second) + ")");
    }
}

std::shared_ptr<Profile> parse_profile_impl(std::string_view yaml, const std::string &home,
                                            std::shared_ptr<DelayHistory> history) {
    // Names and rules reach the controller as JSON and come back from it as UTF-8: a name that is
    // not UTF-8 could be shown but never selected, so such a profile is refused whole.
    if (auto bad = utf8_error_at(yaml); bad != std::string_view::npos)
        throw ConfigError(
            "line " +
            std::to_string(1 + std::count(yaml.begin(), yaml.begin() + static_cast<std::ptrdiff_t>(bad), '\n')) +
            ": the profile is not valid UTF-8");
    YAML::Node root;
    auto plain = read_plain_rules(yaml);
    try {
        if (plain) {
            try {
                root = YAML::Load(plain->rest);
                if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);  // nothing but rules
            } catch (const YAML::Exception &) {
                plain.reset();  // let yaml-cpp judge the whole document
            }
        }
        if (!plain) root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception &e) { throw ConfigError(std::string("YAML: ") + e.what()); }
    if (!root.IsMap()) throw ConfigError("the profile is not a YAML mapping");
    if (plain && root["rules"]) plain.reset(), root = YAML::Load(std::string(yaml));  // a second `rules` key
    refuse_duplicate_keys(root);
    {
        std::set<std::pair<int, int>> seen;
        resolve_merges(root, seen, 0);
    }
    auto prof = std::make_shared<Profile>();
    note_unserved_sections(root, *prof);
    note_unhonoured_general(root, *prof);
    UnhonouredNotes unhonoured;
    // Old profiles spell the lists `Proxy`, `Proxy Group` and `Rule`.
    auto section = [&](const YAML::Node &r, const char *key, const char *legacy) -> YAML::Node {
        auto n = r[key];
        auto old = r[legacy];
        if (old && n)
            prof->notes.push_back(std::string("both '") + key + "' and '" + legacy + "' are set; '" + legacy +
                                  "' is ignored");
        if (!n && old) return old;
        return n;
    };
    auto &g = prof->general;
    g.port = get_port(root, "port");
    g.socks_port = get_port(root, "socks-port");
    g.mixed_port = get_port(root, "mixed-port");
    g.redir_port = get_port(root, "redir-port");
    g.tproxy_port = get_port(root, "tproxy-port");
    g.allow_lan = get<bool>(root, "allow-lan", false);
    g.bind_address = get<std::string>(root, "bind-address", "*");
    g.mode = parse_mode(get<std::string>(root, "mode", "rule"));
    g.log_level = parse_log_level(get<std::string>(root, "log-level", "info"));
    g.ipv6 = get<bool>(root, "ipv6", false);
    g.secret = get<std::string>(root, "secret", "");
    g.external_controller = get<std::string>(root, "external-controller", "");
    if (auto auth = root["authentication"]; auth && !auth.IsNull()) {
        if (!auth.IsSequence()) throw ConfigError("'authentication' must be a list of \"user:pass\"");
        for (std::size_t i = 0; i < auth.size(); ++i) {
            auto a = auth[i].IsScalar() ? auth[i].as<std::string>() : "";
            if (a.find(':') == std::string::npos)
                throw ConfigError("authentication[" + std::to_string(i) + "]: expected \"user:pass\"");
            g.authentication.push_back(a);
        }
    }

    prof->dns = dns::parse_config(root["dns"], root["hosts"], prof->notes);

    auto add = [&](const std::string &name, OutboundPtr o, const std::string &where) {
        if (name.empty()) throw ConfigError(where + ": missing 'name'");
        if (!prof->by_name.emplace(name, std::move(o)).second)
            throw ConfigError(where + ": the name '" + name + "' is used twice");
    };
    prof->by_name["DIRECT"] = make_direct();
    prof->by_name["REJECT"] = make_reject();
    prof->by_name["REJECT-DROP"] = make_reject_drop();
    prof->by_name["COMPATIBLE"] = make_compatible(prof->by_name["DIRECT"]);
    std::set<std::string> skipped;
    auto skip_note = [&](std::string text) {
        prof->notes.push_back(text);
        prof->skipped.push_back(std::move(text));
    };

    // One proxy entry -> outbound; nullptr when its type or an option is not spoken here (noted).
    auto build_proxy = [&](YAML::Node p, const std::string &where_in) -> OutboundPtr {
        std::string where = where_in;
        if (!p.IsMap()) throw ConfigError(where + ": not a mapping");
        std::string name = p["name"] && p["name"].IsScalar() ? p["name"].as<std::string>() : "";
        std::string type = p["type"] && p["type"].IsScalar() ? p["type"].as<std::string>() : "";
        if (!name.empty()) where += " '" + name + "'";
        if (name.empty()) throw ConfigError(where + ": missing 'name'");
        if (type.empty()) throw ConfigError(where + ": missing 'type'");
        canonical_ss_cipher(p);
        OutboundPtr o;
        try {
            o = make_outbound(p);
        } catch (const UnsupportedProxy &e) {
            prof->notes.push_back(where + " skipped: " + e.what());
            return nullptr;
        } catch (const ConfigError &e) {
            throw ConfigError(where + ": " + e.what());
        } catch (const YAML::Exception &e) { throw ConfigError(where + ": " + e.what()); }
        if (!o) {
            static const std::set<std::string> kOtherTypes = {
                "ssr", "vless", "snell",  "hysteria",  "hysteria2", "tuic", "wireguard",
                "ssh", "mieru", "anytls", "shadowtls", "direct",    "dns"};
            if (!kOtherTypes.count(type)) throw ConfigError(where + ": unknown type '" + type + "'");
            prof->notes.push_back(where + " skipped: type '" + type + "' is not supported");
        }
        return o;
    };

    // Proxies
    if (auto proxies = section(root, "proxies", "Proxy"); proxies && !proxies.IsNull()) {
        if (!proxies.IsSequence()) throw ConfigError("'proxies' must be a list");
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            YAML::Node p = proxies[i];
            std::string where = "proxies[" + std::to_string(i) + "]";
            auto o = build_proxy(p, where);
            std::string name = p["name"].as<std::string>();
            if (!o) {
                skipped.insert(name);
                continue;
            }
            add(name, o, where + " '" + name + "'");
            prof->order.push_back(name);
            unhonoured.add("proxies", name, unhonoured_options(p, false));
        }
    }
    const std::vector<std::string> own_proxies = prof->order;

    // Proxy providers
    std::map<std::string, std::size_t> provider_index;
    if (auto pp = root["proxy-providers"]; pp && !pp.IsNull()) {
        if (!pp.IsMap()) throw ConfigError("'proxy-providers' must be a mapping");
        for (auto it = pp.begin(); it != pp.end(); ++it) {
            ProxyProviderDef d;
            d.name = it->first.as<std::string>();
            const std::string where = "proxy-providers '" + d.name + "'";
            const YAML::Node n = it->second;
            std::string content;
            try {
                if (!n.IsMap()) throw ConfigError("not a mapping");
                d.type = lower(get<std::string>(n, "type", ""));
                d.url = get<std::string>(n, "url", "");
                d.interval = get<int>(n, "interval", 0);
                d.proxy = get<std::string>(n, "proxy", "");
                auto path = get<std::string>(n, "path", "");
                if (d.type == "file") {
                    if (path.empty()) throw ConfigError("missing 'path'");
                    d.path = path_in_home(home, path);
                    content = read_file(d.path);
                    d.loaded = true;
                } else if (d.type == "http") {
                    if (d.url.rfind("http://", 0) != 0 && d.url.rfind("https://", 0) != 0)
                        throw ConfigError("missing or invalid 'url'");
                    d.path = path_in_home(home, path.empty() ? "proxies/" + d.name + ".yaml" : path);
                    std::error_code ec;
                    if (fs::exists(u8path(d.path), ec)) {
                        content = read_file(d.path);
                        d.loaded = true;
                    }
                } else {
                    throw ConfigError("unknown type '" + d.type + "' (file or http)");
                }
                if (d.loaded) {
                    std::error_code ec;
                    auto t = fs::last_write_time(u8path(d.path), ec);
                    if (!ec)
                        d.updated_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                            t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
                }
                if (auto hc = n["health-check"]; hc && hc.IsMap() && get<bool>(hc, "enable", false)) {
                    d.health_url = get<std::string>(hc, "url", "");
                    d.health_interval = get<int>(hc, "interval", 0);
                    d.health_lazy = get<bool>(hc, "lazy", true);
                    if (d.health_url.empty()) throw ConfigError("health-check: missing 'url'");
                    d.health_expected = expected_status(hc, "health-check: ");
                }
            } catch (const ConfigError &e) { throw ConfigError(where + ": " + e.what()); }
            auto filter = NameFilter::read(n, where, prof->notes);
            YAML::Node override_node = n["override"];
            if (d.loaded) {
                YAML::Node doc;
                try {
                    doc = YAML::Load(content);
                } catch (const YAML::Exception &e) {
                    prof->notes.push_back(where + ": content is not YAML (" + e.what() + "); no proxies read");
                }
                auto list = doc.IsMap() ? doc["proxies"] : YAML::Node();
                if (doc.IsDefined() && !doc.IsNull() && (!list || !list.IsSequence()))
                    prof->notes.push_back(where + ": content has no 'proxies' list; no proxies read");
                for (std::size_t i = 0; list && list.IsSequence() && i < list.size(); ++i) {
                    YAML::Node p = YAML::Clone(list[i]);
                    const std::string pwhere = where + " proxies[" + std::to_string(i) + "]";
                    if (!p.IsMap() || !p["name"] || !p["name"].IsScalar()) {
                        prof->notes.push_back(pwhere + ": not a named proxy; skipped");
                        continue;
                    }
                    if (override_node && override_node.IsMap()) {
                        std::string name = p["name"].as<std::string>();
                        for (auto o = override_node.begin(); o != override_node.end(); ++o) {
                            auto key = o->first.as<std::string>();
                            if (key == "additional-prefix") name = o->second.as<std::string>() + name;
                            else if (key == "additional-suffix") name += o->second.as<std::string>();
                            else if (key != "proxy-name") p[key] = o->second;
                        }
                        if (auto rename = override_node["proxy-name"]; rename && rename.IsSequence()) {
                            for (auto r : rename) {
                                re2::RE2 re(r["pattern"] ? r["pattern"].as<std::string>() : "");
                                if (!re.ok()) {
                                    prof->notes.push_back(where +
                                                          ": override proxy-name pattern not supported; ignored");
                                    continue;
                                }
                                re2::RE2::GlobalReplace(&name, re, r["target"] ? r["target"].as<std::string>() : "");
                            }
                        }
                        p["name"] = name;
                    }
                    OutboundPtr o;
                    try {
                        o = build_proxy(p, pwhere);
                    } catch (const ConfigError &e) {
                        // Someone else's list: one bad entry costs that entry, not the profile.
                        prof->notes.push_back(std::string(e.what()) + "; skipped");
                        continue;
                    }
                    if (!o) continue;
                    if (filter.any() && !filter.accepts(*o)) continue;
                    const auto name = o->name();
                    if (!prof->by_name.emplace(name, o).second) {
                        prof->notes.push_back(pwhere + ": the name '" + name + "' is taken; skipped");
                        continue;
                    }
                    d.members.push_back(name);
                    unhonoured.add("proxy-providers '" + d.name + "' proxies", name, unhonoured_options(p, false));
                }
            }
            provider_index[d.name] = prof->proxy_providers.size();
            prof->proxy_providers.push_back(std::move(d));
        }
        for (auto &d : prof->proxy_providers) prof->order.insert(prof->order.end(), d.members.begin(), d.members.end());
        if (!prof->proxy_providers.empty()) prof->source = std::string(yaml);
    }

    // Groups, built members-first so a group may name a group defined below it.
    struct RawGroup {
        std::string name, type;
        std::vector<std::string> members;
        YAML::Node node;
        std::size_t index;
    };
    std::vector<RawGroup> raw;
    std::map<std::string, std::size_t> raw_index;
    if (auto groups = section(root, "proxy-groups", "Proxy Group"); groups && !groups.IsNull()) {
        if (!groups.IsSequence()) throw ConfigError("'proxy-groups' must be a list");
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto &n = groups[i];
            std::string where = "proxy-groups[" + std::to_string(i) + "]";
            if (!n.IsMap()) throw ConfigError(where + ": not a mapping");
            RawGroup rg{n["name"] && n["name"].IsScalar() ? n["name"].as<std::string>() : "",
                        n["type"] && n["type"].IsScalar() ? n["type"].as<std::string>() : "",
                        {},
                        n,
                        i};
            if (rg.name.empty()) throw ConfigError(where + ": missing 'name'");
            where += " '" + rg.name + "'";
            if (rg.type.empty()) throw ConfigError(where + ": missing 'type'");
            const bool include_all = get<bool>(n, "include-all", false);
            const bool include_proxies = include_all || get<bool>(n, "include-all-proxies", false);
            const bool include_providers = include_all || get<bool>(n, "include-all-providers", false);
            auto members = n["proxies"];
            auto use = n["use"];
            if ((!members || members.IsNull()) && !use && !include_proxies && !include_providers)
                throw ConfigError(where + ": missing 'proxies'");
            if (members && !members.IsNull()) {
                if (!members.IsSequence()) throw ConfigError(where + ": 'proxies' must be a list");
                for (auto m : members) {
                    if (!m.IsScalar()) throw ConfigError(where + ": 'proxies' must list names");
                    rg.members.push_back(m.as<std::string>());
                }
            }
            // An empty group would carry its traffic DIRECT, which the user did not ask for.
            if (rg.members.empty() && !use && !include_proxies && !include_providers)
                throw ConfigError(where + ": 'proxies' is empty; a group needs at least one member");
            // Proxies a filter applies to: those of providers and of include-all, not the named ones.
            auto filter = NameFilter::read(n, where, prof->notes);
            std::vector<std::string> pulled;
            if (use && !use.IsNull()) {
                if (!use.IsSequence()) throw ConfigError(where + ": 'use' must be a list");
                for (auto u : use) {
                    auto name = u.IsScalar() ? u.as<std::string>() : "";
                    auto pi = provider_index.find(name);
                    if (pi == provider_index.end())
                        throw ConfigError(where + ": proxy provider '" + name + "' not found");
                    auto &ms = prof->proxy_providers[pi->second].members;
                    pulled.insert(pulled.end(), ms.begin(), ms.end());
                }
            }
            if (include_proxies) pulled.insert(pulled.end(), own_proxies.begin(), own_proxies.end());
            if (include_providers)
                for (auto &d : prof->proxy_providers) pulled.insert(pulled.end(), d.members.begin(), d.members.end());
            for (auto &m : pulled) {
                if (std::find(rg.members.begin(), rg.members.end(), m) != rg.members.end()) continue;
                if (filter.any() && !filter.accepts(*prof->by_name.at(m))) continue;
                rg.members.push_back(m);
            }
            if (prof->by_name.count(rg.name) || raw_index.count(rg.name))
                throw ConfigError(where + ": the name '" + rg.name + "' is used twice");
            unhonoured.add("proxy-groups", rg.name, unhonoured_options(n, true));
            raw_index[rg.name] = raw.size();
            raw.push_back(std::move(rg));
        }
    }
    // A provider's proxy whose dialer-proxy names nothing here, or leads back to it, costs that
    // entry, not the profile: the list is someone else's. Dropping one may strand another.
    if (!prof->proxy_providers.empty()) {
        auto dialer_of = [&](const std::string &n) -> std::string {
            auto it = prof->by_name.find(n);
            auto *pa = it == prof->by_name.end() ? nullptr : dynamic_cast<const ProxyAdapter *>(it->second.get());
            return pa ? pa->dialer_proxy() : std::string();
        };
        // Through dialers and group members, as dialing would go.
        auto leads_back = [&](const std::string &start) {
            std::set<std::string> seen;
            std::vector<std::string> todo{dialer_of(start)};
            while (!todo.empty()) {
                auto n = std::move(todo.back());
                todo.pop_back();
                if (n == start) return true;
                if (n.empty() || !seen.insert(n).second) continue;
                todo.push_back(dialer_of(n));
                if (auto grp = raw_index.find(n); grp != raw_index.end())
                    todo.insert(todo.end(), raw[grp->second].members.begin(), raw[grp->second].members.end());
            }
            return false;
        };
        for (bool dropped = true; dropped;) {
            dropped = false;
            for (auto &d : prof->proxy_providers)
                std::erase_if(d.members, [&](const std::string &m) {
                    const auto via = dialer_of(m);
                    if (via.empty()) return false;
                    const char *why = !prof->by_name.count(via) && !raw_index.count(via) ? "not found"
                                      : leads_back(m)                                    ? "leads back to it"
                                                                                         : nullptr;
                    if (!why) return false;
                    prof->notes.push_back("proxy-providers '" + d.name + "' proxy '" + m + "': dialer-proxy '" + via +
                                          "' " + why + "; skipped");
                    prof->by_name.erase(m);
                    std::erase(prof->order, m);
                    for (auto &rg : raw) std::erase(rg.members, m);
                    dropped = true;
                    return true;
                });
        }
    }
    std::vector<int> state(raw.size(), 0);  // 0 new, 1 building, 2 built
    std::function<void(std::size_t)> build = [&](std::size_t k) {
        auto &rg = raw[k];
        std::string where = "proxy-groups[" + std::to_string(rg.index) + "] '" + rg.name + "'";
        if (state[k] == 2) return;
        if (state[k] == 1) throw ConfigError(where + ": groups refer to each other in a loop");
        state[k] = 1;
        GroupOptions o;
        o.name = rg.name;
        o.type = rg.type;
        o.history = history;
        for (auto &m : rg.members) {
            if (skipped.count(m)) continue;
            if (auto it = raw_index.find(m); it != raw_index.end()) {
                build(it->second);
            } else if (!prof->by_name.count(m)) {
                throw ConfigError(where + ": member '" + m + "' not found");
            }
            o.members.push_back(prof->by_name.at(m));
        }
        // Traffic the user meant for a proxy must never leave directly.
        if (o.members.empty()) {
            prof->notes.push_back(where + ": no usable member left; its traffic is rejected");
            o.members.push_back(prof->by_name.at("REJECT"));
        }
        try {
            o.url = get<std::string>(rg.node, "url", "");
            o.interval = get<int>(rg.node, "interval", 0);
            o.tolerance = get<int>(rg.node, "tolerance", 0);
            o.lazy = get<bool>(rg.node, "lazy", true);
            o.strategy = get<std::string>(rg.node, "strategy", "");
            if ((o.type == "url-test" || o.type == "fallback" || o.type == "load-balance") && o.url.empty())
                throw ConfigError("missing 'url'");
            if (o.interval < 0) throw ConfigError("'interval' must not be negative");
            auto expected = expected_status(rg.node, "");
            std::shared_ptr<Group> grp;
            if (o.type == "load-balance" && o.strategy == "sticky-sessions") {
                grp = make_sticky_sessions(o.name, std::move(o.members), o.history);
                grp->url = o.url;
                grp->interval = o.interval;
                grp->lazy = o.lazy;
            } else {
                grp = make_group(std::move(o));
            }
            grp->expected = std::move(expected);
            prof->by_name[rg.name] = grp;
            prof->groups.push_back(grp);
        } catch (const ConfigError &e) { throw ConfigError(where + ": " + e.what()); }
        state[k] = 2;
    };
    for (std::size_t k = 0; k < raw.size(); ++k) build(k);
    // Keep the profile's order for groups (build order is members-first).
    std::stable_sort(prof->groups.begin(), prof->groups.end(),
                     [&](auto &a, auto &b) { return raw_index[a->name()] < raw_index[b->name()]; });
    for (auto &rg : raw) prof->order.push_back(rg.name);
    link_dialer_proxies(prof->by_name);
    unhonoured.flush(*prof);
    // A provider may fetch through a group, even one that uses it (its cached list, or REJECT).
    for (auto &d : prof->proxy_providers)
        if (!d.proxy.empty() && !prof->by_name.count(d.proxy))
            throw ConfigError("proxy-providers '" + d.name + "': proxy '" + d.proxy + "' not found");

    if (!prof->by_name.count("GLOBAL")) {
        GroupOptions o;
        o.name = "GLOBAL";
        o.type = "select";
        o.members = {prof->by_name["DIRECT"], prof->by_name["REJECT"]};
        for (auto &n : prof->order) o.members.push_back(prof->by_name[n]);
        auto grp = make_group(std::move(o));
        prof->by_name["GLOBAL"] = grp;
        prof->groups.push_back(grp);
    }

    // Rule providers
    std::set<std::string> unread_providers;  // defined, but in a form not read here
    auto note_rejected = [&](const std::string &where, const rules::RuleSet &set) {
        for (std::size_t i = 0; i < set.rejected.size(); ++i)
            skip_note(where + ": entry '" + set.rejected[i] +
                      "' skipped: " + (i < set.rejected_why.size() ? set.rejected_why[i] : std::string("unreadable")));
    };
    if (auto rp = root["rule-providers"]; rp && !rp.IsNull()) {
        if (!rp.IsMap()) throw ConfigError("'rule-providers' must be a mapping");
        for (auto it = rp.begin(); it != rp.end(); ++it) {
            ProviderDef d;
            d.name = it->first.as<std::string>();
            std::string where = "rule-providers '" + d.name + "'";
            try {
                const YAML::Node n = it->second;  // the iterator hands out a temporary
                if (!n.IsMap()) throw ConfigError("not a mapping");
                d.type = get<std::string>(n, "type", "");
                d.url = get<std::string>(n, "url", "");
                d.interval = get<int>(n, "interval", 0);
                d.proxy = get<std::string>(n, "proxy", "");
                auto path = get<std::string>(n, "path", "");
                auto format = lower(get<std::string>(n, "format", ""));
                d.behavior = rules::parse_behavior(get<std::string>(n, "behavior", ""));
                if (!d.proxy.empty() && !prof->by_name.count(d.proxy))
                    throw ConfigError("proxy '" + d.proxy + "' not found");
                if (format == "mrs") {
                    // mihomo's binary rule sets have no public description to read them by.
                    skip_note(where + ": format 'mrs' is not read by this core; its RULE-SET lines are skipped");
                    unread_providers.insert(d.name);
                    continue;
                }
                if (!format.empty() && format != "yaml" && format != "text")
                    throw ConfigError("unknown format '" + format + "' (yaml, text or mrs)");
                if (d.type == "file") {
                    if (path.empty()) throw ConfigError("missing 'path'");
                    d.path = path_in_home(home, path);
                    auto set = rules::parse_rule_set(read_file(d.path), d.behavior);
                    note_rejected(where, set);
                    prof->provider_sets[d.name] = std::move(set);
                } else if (d.type == "inline") {
                    auto payload = n["payload"];
                    if (!payload || !payload.IsSequence()) throw ConfigError("missing 'payload' list");
                    std::string text;
                    for (auto item : payload) {
                        if (!item.IsScalar()) throw ConfigError("'payload' must list strings");
                        text += item.Scalar();
                        text += '\n';
                    }
                    auto set = rules::parse_rule_set(text, d.behavior);
                    note_rejected(where, set);
                    prof->provider_sets[d.name] = std::move(set);
                } else if (d.type == "http") {
                    if (d.url.rfind("http://", 0) != 0 && d.url.rfind("https://", 0) != 0)
                        throw ConfigError("missing or invalid 'url'");
                    d.path = path_in_home(home, path.empty() ? "ruleset/" + d.name + ".yaml" : path);
                    std::error_code ec;
                    if (fs::exists(u8path(d.path), ec)) {
                        try {
                            auto set = rules::parse_rule_set(read_file(d.path), d.behavior);
                            note_rejected(where, set);
                            prof->provider_sets[d.name] = std::move(set);
                        } catch (const ConfigError &e) {
                            prof->notes.push_back(where + ": cached copy unreadable, fetching again: " + e.what());
                        }
                    }
                } else {
                    throw ConfigError("unknown type '" + d.type + "' (file, http or inline)");
                }
            } catch (const ConfigError &e) {
                throw ConfigError(where + ": " + e.what());
            } catch (const YAML::Exception &e) { throw ConfigError(where + ": " + e.what()); }
            prof->providers.push_back(std::move(d));
        }
    }

    // Rules, and the sub-rule lists SUB-RULE lines name.
    auto sources = std::make_shared<rules::RuleSources>();
    auto sub_rules_node = root["sub-rules"];
    if (sub_rules_node && !sub_rules_node.IsNull() && !sub_rules_node.IsMap())
        throw ConfigError("'sub-rules' must be a mapping");
    auto policy_ok = [&](const rules::Rule &r) {
        if (r.type == rules::RuleType::SubRule) return sub_rules_node && sub_rules_node[r.policy].IsDefined();
        return r.policy == rules::kPass || prof->by_name.count(r.policy) > 0;
    };
    std::vector<rules::Rule *> geosite_rules;
    // Parses one line into `out`; false when it is skipped (noted).
    auto read_rule = [&](const std::string &where, const std::string &line, std::vector<rules::Rule> &out) {
        rules::Rule r;
        try {
            r = rules::parse_rule(line);
        } catch (const rules::UnsupportedRule &e) {
            skip_note(where + ": " + e.what());
            return;
        } catch (const ConfigError &e) { throw ConfigError(where + ": " + e.what()); }
        if (!policy_ok(r))
            throw ConfigError(where + ": " + (r.type == rules::RuleType::SubRule ? "sub-rules '" : "policy '") +
                              r.policy + "' not found");
        if (r.type == rules::RuleType::RuleSet) {
            if (unread_providers.count(r.payload)) {
                skip_note(where + ": skipped: rule provider '" + r.payload + "' is not read");
                return;
            }
            if (std::none_of(prof->providers.begin(), prof->providers.end(),
                             [&](auto &d) { return d.name == r.payload; }))
                throw ConfigError(where + ": rule provider '" + r.payload + "' not found");
        }
        out.push_back(std::move(r));
    };
    if (sub_rules_node && sub_rules_node.IsMap()) {
        for (auto it = sub_rules_node.begin(); it != sub_rules_node.end(); ++it) {
            auto name = it->first.as<std::string>();
            const YAML::Node list = it->second;
            if (!list.IsSequence()) throw ConfigError("sub-rules '" + name + "' must be a list");
            auto &out = sources->sub_rules[name];
            for (std::size_t i = 0; i < list.size(); ++i)
                read_rule("line " + std::to_string(list[i].Mark().line + 1) + ": sub-rules '" + name + "'[" +
                              std::to_string(i) + "] '" + (list[i].IsScalar() ? list[i].Scalar() : "") + "'",
                          list[i].IsScalar() ? list[i].Scalar() : "", out);
        }
    }
    std::vector<std::string> rule_where;  // for GEOSITE lines dropped below
    if (plain) {
        prof->rules.reserve(plain->items.size());
        for (std::size_t i = 0; i < plain->items.size(); ++i) {
            auto where = "line " + std::to_string(plain->items[i].line) + ": rules[" + std::to_string(i) + "] '" +
                         plain->items[i].text + "'";
            auto before = prof->rules.size();
            read_rule(where, plain->items[i].text, prof->rules);
            if (prof->rules.size() > before && prof->rules.back().type == rules::RuleType::GeoSite)
                rule_where.resize(prof->rules.size()), rule_where.back() = where;
        }
    } else if (auto rule_list = section(root, "rules", "Rule"); rule_list && !rule_list.IsNull()) {
        if (!rule_list.IsSequence()) throw ConfigError("'rules' must be a list");
        prof->rules.reserve(rule_list.size());
        for (std::size_t i = 0; i < rule_list.size(); ++i) {
            auto line = rule_list[i].IsScalar() ? rule_list[i].as<std::string>() : "";
            auto where = "line " + std::to_string(rule_list[i].Mark().line + 1) + ": rules[" + std::to_string(i) +
                         "] '" + line + "'";
            auto before = prof->rules.size();
            read_rule(where, line, prof->rules);
            if (prof->rules.size() > before && prof->rules.back().type == rules::RuleType::GeoSite)
                rule_where.resize(prof->rules.size()), rule_where.back() = where;
        }
    }

    // GEOSITE: the categories named by rules and by classical providers, from GeoSite.dat in the
    // home directory. Without the file (or the category) those lines are skipped.
    std::set<std::string> wanted;
    for (auto &r : prof->rules)
        if (r.type == rules::RuleType::GeoSite) wanted.insert(r.payload);
    for (auto &[_, list] : sources->sub_rules)
        for (auto &r : list)
            if (r.type == rules::RuleType::GeoSite) wanted.insert(r.payload);
    for (auto &[name, set] : prof->provider_sets)
        if (set.behavior == rules::Behavior::Classical)
            for (auto &e : set.entries)
                if (e.size() > 8 && rules::detail::upper_ascii(e.substr(0, 8)) == "GEOSITE,")
                    wanted.insert(rules::detail::lower_ascii(trim(std::string_view(e).substr(8, e.find(',', 8) - 8))));
    if (!wanted.empty()) {
        std::string file;
        for (const char *n : {"GeoSite.dat", "geosite.dat"}) {
            std::error_code ec;
            auto candidate = path_utf8(u8path(home) / n);
            if (fs::exists(u8path(candidate), ec)) {
                file = candidate;
                break;
            }
        }
        if (!file.empty()) {
            try {
                sources->geosite = rules::read_geosite(read_file(file), wanted);
            } catch (const ConfigError &e) { prof->notes.push_back("geosite file " + file + ": " + e.what()); }
            for (auto &[name, set] : sources->geosite)
                if (!set.rejected.empty())
                    prof->notes.push_back("geosite '" + name + "': " + std::to_string(set.rejected.size()) +
                                          " entries not read");
        }
        auto missing = [&](const std::string &cat) { return !sources->geosite.count(cat); };
        auto why = [&](const std::string &cat) {
            return file.empty() ? std::string("skipped: no GeoSite.dat in the home directory")
                                : "skipped: geosite category '" + cat + "' not in " + file;
        };
        std::vector<rules::Rule> kept;
        kept.reserve(prof->rules.size());
        for (std::size_t i = 0; i < prof->rules.size(); ++i) {
            auto &r = prof->rules[i];
            if (r.type == rules::RuleType::GeoSite && missing(r.payload)) {
                skip_note((i < rule_where.size() ? rule_where[i] : "rule 'GEOSITE," + r.payload + "'") + ": " +
                          why(r.payload));
                continue;
            }
            kept.push_back(std::move(r));
        }
        prof->rules = std::move(kept);
        for (auto &entry : sources->sub_rules) {
            const std::string &name = entry.first;
            auto &list = entry.second;
            auto end = std::remove_if(list.begin(), list.end(), [&](auto &r) {
                if (r.type != rules::RuleType::GeoSite || !missing(r.payload)) return false;
                skip_note("sub-rules '" + name + "' 'GEOSITE," + r.payload + "': " + why(r.payload));
                return true;
            });
            list.erase(end, list.end());
        }
        for (auto &entry : prof->provider_sets) {
            const std::string &pname = entry.first;
            auto &set = entry.second;
            if (set.behavior != rules::Behavior::Classical) continue;
            auto end = std::remove_if(set.entries.begin(), set.entries.end(), [&](auto &e) {
                if (e.size() <= 8 || rules::detail::upper_ascii(e.substr(0, 8)) != "GEOSITE,") return false;
                auto cat = rules::detail::lower_ascii(trim(std::string_view(e).substr(8, e.find(',', 8) - 8)));
                if (!missing(cat)) return false;
                skip_note("rule-providers '" + pname + "': entry '" + e + "' " + why(cat));
                return true;
            });
            set.entries.erase(end, set.entries.end());
        }
    }
    if (!sources->geosite.empty() || !sources->sub_rules.empty()) prof->rule_sources = sources;
    return prof;
}

}  // namespace

std::shared_ptr<Profile> parse_profile(std::string_view yaml, const std::string &home,
                                       std::shared_ptr<DelayHistory> history) {
    // Every fault in a profile is reported the same way, whichever layer noticed it.
    try {
        return parse_profile_impl(yaml, home, std::move(history));
    } catch (const ConfigError &) { throw; } catch (const YAML::Exception &e) {
        throw ConfigError(std::string("YAML: ") + e.what());
    } catch (const std::filesystem::filesystem_error &e) { throw ConfigError(e.what()); }
}

std::shared_ptr<Profile> load_profile_file(const std::string &path, const std::string &home,
                                           std::shared_ptr<DelayHistory> history) {
    return parse_profile(read_file(path), home, std::move(history));
}

}  // namespace clash
