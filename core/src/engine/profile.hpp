#pragma once
// A Clash profile read into what the engine runs: general settings, outbounds, groups, rules.

#include "dns/config.hpp"
#include "outbound/outbounds.hpp"
#include "outbound/probe.hpp"
#include "rules/rule_engine.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clash {

struct General {
    int port = 0, socks_port = 0, mixed_port = 0, redir_port = 0, tproxy_port = 0;
    bool allow_lan = false;
    std::string bind_address = "*";
    std::string mode = "rule";       // rule | global | direct
    std::string log_level = "info";  // debug | info | warning | error | silent
    bool ipv6 = false;
    std::vector<std::string> authentication;  // "user:pass"
    std::string secret, external_controller;
};

struct ProviderDef {
    std::string name, type, url, path;  // path resolved inside the home directory
    rules::Behavior behavior = rules::Behavior::Domain;
    int interval = 0;
    std::string proxy;  // fetch through this proxy or group; empty = DIRECT
};

// A `proxy-providers` entry: a list of proxies from a file or a URL, read into the groups that
// `use` it. An http provider's content is cached at `path`; the profile is read again once a
// fetch brings new content, so groups always hold what the cache holds.
struct ProxyProviderDef {
    std::string name, type, url, path;  // type: http | file
    int interval = 0;
    std::string proxy;       // fetch through this proxy or group; empty = DIRECT
    std::string health_url;  // health-check url; empty = none
    int health_interval = 0;
    bool health_lazy = true;
    StatusSet health_expected;
    std::vector<std::string> members;  // its proxies' names, after filter and override
    bool loaded = false;               // content read (file, or the cache of an http one)
    std::optional<std::chrono::system_clock::time_point> updated_at;  // of the content read
};

struct Profile {
    General general;
    std::map<std::string, OutboundPtr> by_name;  // every proxy and group, DIRECT, REJECT, GLOBAL
    std::vector<std::string> order;              // proxies then groups, as written
    std::vector<std::shared_ptr<Group>> groups;
    std::vector<rules::Rule> rules;
    std::vector<ProviderDef> providers;
    std::map<std::string, rules::RuleSet> provider_sets;  // file providers and cached http ones
    std::vector<ProxyProviderDef> proxy_providers;
    std::shared_ptr<const rules::RuleSources> rule_sources;  // geosite categories, sub-rules
    std::vector<std::string> notes;                          // skipped proxies and the like, for the log
    // Lines and entries the profile loads without (a rule type not evaluated here, a section not
    // served), one text each naming it; also in `notes`. Its size is what the load reports.
    std::vector<std::string> skipped;
    std::string source;  // the profile text, kept when a proxy provider's new list calls for a re-read
    dns::Config dns;     // `dns:` and `hosts:`
};

// Accepts "rule", "Global", ... and returns the lower-case mode; throws ConfigError.
std::string parse_mode(std::string_view text);
std::string parse_log_level(std::string_view text);

// Reads a profile. Throws ConfigError whose message says what and where. Does no network I/O;
// http rule providers without a cached copy start empty.
// The top-level `rules:` list read without yaml-cpp (which needs about a second for 100 000
// items), when it has the plain layout: one "- RULE,..." per line, plain or simply quoted.
// `rest` is the document with that block blanked out, so yaml-cpp still reports the right lines.
// nullopt: something unusual (flow style, escapes, anchors, comments after items, odd indentation,
// several documents); the caller then hands the whole document to yaml-cpp.
struct PlainRules {
    struct Item {
        std::string text;
        int line = 0;  // 1-based
    };
    std::vector<Item> items;
    std::string rest;
};
std::optional<PlainRules> read_plain_rules(std::string_view yaml);

std::shared_ptr<Profile> parse_profile(std::string_view yaml, const std::string &home,
                                       std::shared_ptr<DelayHistory> history);
std::shared_ptr<Profile> load_profile_file(const std::string &path, const std::string &home,
                                           std::shared_ptr<DelayHistory> history);

// `rel` inside `home` (absolute paths must lie inside it too); throws ConfigError otherwise.
std::string path_in_home(const std::string &home, const std::string &rel);

}  // namespace clash
