#include "engine/profile.hpp"

#include "engine/json_text.hpp"
#include "net/upath.hpp"
#include "rules/rule_text.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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
        throw ConfigError(std::string("'") + key + "' has a wrong type (line " + std::to_string(n.Mark().line + 1) + ")");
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

}  // namespace

std::optional<PlainRules> read_plain_rules(std::string_view yaml) {
    struct Line {
        std::string_view raw;  // without the line break and a trailing CR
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
        return std::string_view("%]}\"'\t").find(raw.front()) != std::string_view::npos ||
               trim(raw) == "rules:";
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
        throw ConfigError("line " + std::to_string(1 + std::count(yaml.begin(), yaml.begin() + static_cast<std::ptrdiff_t>(bad), '\n')) +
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
    } catch (const YAML::Exception &e) {
        throw ConfigError(std::string("YAML: ") + e.what());
    }
    if (!root.IsMap()) throw ConfigError("the profile is not a YAML mapping");
    if (plain && root["rules"]) plain.reset(), root = YAML::Load(std::string(yaml));  // a second `rules` key
    refuse_duplicate_keys(root);
    {
        std::set<std::pair<int, int>> seen;
        resolve_merges(root, seen, 0);
    }
    auto prof = std::make_shared<Profile>();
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

    auto add = [&](const std::string &name, OutboundPtr o, const std::string &where) {
        if (name.empty()) throw ConfigError(where + ": missing 'name'");
        if (!prof->by_name.emplace(name, std::move(o)).second)
            throw ConfigError(where + ": the name '" + name + "' is used twice");
    };
    prof->by_name["DIRECT"] = make_direct();
    prof->by_name["REJECT"] = make_reject();
    std::set<std::string> skipped;

    // Proxies
    if (auto proxies = root["proxies"]; proxies && !proxies.IsNull()) {
        if (!proxies.IsSequence()) throw ConfigError("'proxies' must be a list");
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            const auto &p = proxies[i];
            std::string where = "proxies[" + std::to_string(i) + "]";
            if (!p.IsMap()) throw ConfigError(where + ": not a mapping");
            std::string name = p["name"] && p["name"].IsScalar() ? p["name"].as<std::string>() : "";
            std::string type = p["type"] && p["type"].IsScalar() ? p["type"].as<std::string>() : "";
            if (!name.empty()) where += " '" + name + "'";
            if (name.empty()) throw ConfigError(where + ": missing 'name'");
            if (type.empty()) throw ConfigError(where + ": missing 'type'");
            OutboundPtr o;
            try {
                o = make_outbound(p);
            } catch (const UnsupportedProxy &e) {
                prof->notes.push_back(where + " skipped: " + e.what());
                skipped.insert(name);
                continue;
            } catch (const ConfigError &e) {
                throw ConfigError(where + ": " + e.what());
            } catch (const YAML::Exception &e) {
                throw ConfigError(where + ": " + e.what());
            }
            if (!o) {
                static const std::set<std::string> kOtherTypes = {"ssr", "vless", "snell", "hysteria", "hysteria2",
                                                                  "tuic", "wireguard", "ssh", "mieru", "anytls",
                                                                  "shadowtls", "direct", "dns"};
                if (!kOtherTypes.count(type)) throw ConfigError(where + ": unknown type '" + type + "'");
                prof->notes.push_back(where + " skipped: type '" + type + "' is not supported");
                skipped.insert(name);
                continue;
            }
            add(name, o, where);
            prof->order.push_back(name);
        }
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
    if (auto groups = root["proxy-groups"]; groups && !groups.IsNull()) {
        if (!groups.IsSequence()) throw ConfigError("'proxy-groups' must be a list");
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto &n = groups[i];
            std::string where = "proxy-groups[" + std::to_string(i) + "]";
            if (!n.IsMap()) throw ConfigError(where + ": not a mapping");
            RawGroup rg{n["name"] && n["name"].IsScalar() ? n["name"].as<std::string>() : "",
                        n["type"] && n["type"].IsScalar() ? n["type"].as<std::string>() : "", {}, n, i};
            if (rg.name.empty()) throw ConfigError(where + ": missing 'name'");
            where += " '" + rg.name + "'";
            if (rg.type.empty()) throw ConfigError(where + ": missing 'type'");
            auto members = n["proxies"];
            if ((!members || members.IsNull()) && !n["use"])
                throw ConfigError(where + ": missing 'proxies'");
            if (members && !members.IsNull()) {
                if (!members.IsSequence()) throw ConfigError(where + ": 'proxies' must be a list");
                for (auto m : members) {
                    if (!m.IsScalar()) throw ConfigError(where + ": 'proxies' must list names");
                    rg.members.push_back(m.as<std::string>());
                }
            }
            // An empty group would carry its traffic DIRECT, which the user did not ask for.
            if (rg.members.empty() && !n["use"])
                throw ConfigError(where + ": 'proxies' is empty; a group needs at least one member");
            if (n["use"]) prof->notes.push_back(where + ": proxy providers ('use') are not supported; ignored");
            if (prof->by_name.count(rg.name) || raw_index.count(rg.name))
                throw ConfigError(where + ": the name '" + rg.name + "' is used twice");
            raw_index[rg.name] = raw.size();
            raw.push_back(std::move(rg));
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
            auto grp = make_group(std::move(o));
            prof->by_name[rg.name] = grp;
            prof->groups.push_back(grp);
        } catch (const ConfigError &e) {
            throw ConfigError(where + ": " + e.what());
        }
        state[k] = 2;
    };
    for (std::size_t k = 0; k < raw.size(); ++k) build(k);
    // Keep the profile's order for groups (build order is members-first).
    std::stable_sort(prof->groups.begin(), prof->groups.end(),
                     [&](auto &a, auto &b) { return raw_index[a->name()] < raw_index[b->name()]; });
    for (auto &rg : raw) prof->order.push_back(rg.name);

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
                auto path = get<std::string>(n, "path", "");
                d.behavior = rules::parse_behavior(get<std::string>(n, "behavior", ""));
                if (d.type == "file") {
                    if (path.empty()) throw ConfigError("missing 'path'");
                    d.path = path_in_home(home, path);
                    prof->provider_sets[d.name] = rules::parse_rule_set(read_file(d.path), d.behavior);
                } else if (d.type == "http") {
                    if (d.url.rfind("http://", 0) != 0 && d.url.rfind("https://", 0) != 0)
                        throw ConfigError("missing or invalid 'url'");
                    d.path = path_in_home(home, path.empty() ? "ruleset/" + d.name + ".yaml" : path);
                    std::error_code ec;
                    if (fs::exists(u8path(d.path), ec)) {
                        try {
                            prof->provider_sets[d.name] = rules::parse_rule_set(read_file(d.path), d.behavior);
                        } catch (const ConfigError &e) {
                            prof->notes.push_back(where + ": cached copy unreadable, fetching again: " + e.what());
                        }
                    }
                } else {
                    throw ConfigError("unknown type '" + d.type + "' (file or http)");
                }
            } catch (const ConfigError &e) {
                throw ConfigError(where + ": " + e.what());
            } catch (const YAML::Exception &e) {
                throw ConfigError(where + ": " + e.what());
            }
            prof->providers.push_back(std::move(d));
        }
    }

    // Rules
    auto add_rule = [&](std::size_t i, const std::string &line, int line_no) {
        auto where = [&] {
            return "line " + std::to_string(line_no) + ": rules[" + std::to_string(i) + "] '" + line + "'";
        };
        rules::Rule r;
        try {
            r = rules::parse_rule(line);
        } catch (const ConfigError &e) {
            throw ConfigError(where() + ": " + e.what());
        }
        if (!prof->by_name.count(r.policy)) throw ConfigError(where() + ": policy '" + r.policy + "' not found");
        if (r.type == rules::RuleType::RuleSet &&
            std::none_of(prof->providers.begin(), prof->providers.end(), [&](auto &d) { return d.name == r.payload; }))
            throw ConfigError(where() + ": rule provider '" + r.payload + "' not found");
        prof->rules.push_back(std::move(r));
    };
    if (plain) {
        prof->rules.reserve(plain->items.size());
        for (std::size_t i = 0; i < plain->items.size(); ++i) add_rule(i, plain->items[i].text, plain->items[i].line);
    } else if (auto rules = root["rules"]; rules && !rules.IsNull()) {
        if (!rules.IsSequence()) throw ConfigError("'rules' must be a list");
        prof->rules.reserve(rules.size());
        for (std::size_t i = 0; i < rules.size(); ++i)
            add_rule(i, rules[i].IsScalar() ? rules[i].as<std::string>() : "", rules[i].Mark().line + 1);
    }
    return prof;
}

}  // namespace

std::shared_ptr<Profile> parse_profile(std::string_view yaml, const std::string &home,
                                       std::shared_ptr<DelayHistory> history) {
    // Every fault in a profile is reported the same way, whichever layer noticed it.
    try {
        return parse_profile_impl(yaml, home, std::move(history));
    } catch (const ConfigError &) {
        throw;
    } catch (const YAML::Exception &e) {
        throw ConfigError(std::string("YAML: ") + e.what());
    } catch (const std::filesystem::filesystem_error &e) {
        throw ConfigError(e.what());
    }
}

std::shared_ptr<Profile> load_profile_file(const std::string &path, const std::string &home,
                                           std::shared_ptr<DelayHistory> history) {
    return parse_profile(read_file(path), home, std::move(history));
}

}  // namespace clash
