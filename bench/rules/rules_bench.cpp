// Matching cost against rule count, and the cost of turning a large profile's rule lines into an
// engine. The rule mix follows common subscription lists: mostly domain suffixes and CIDRs, a few
// keywords, ports and processes, GEOIP near the end and MATCH last.
#include "rules/rule_engine.hpp"

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <random>
#include <string>
#include <vector>

namespace {

using namespace clash;
using namespace clash::rules;

struct Profile {
    std::vector<std::string> lines;
    std::vector<std::string> suffixes, exacts;
};

std::string label(std::mt19937 &rng) {
    std::uniform_int_distribution<int> len(3, 10), ch(0, 25);
    std::string s;
    for (int n = len(rng); n > 0; --n) s += static_cast<char>('a' + ch(rng));
    return s;
}

std::string ip4(std::mt19937 &rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    return std::to_string(1 + byte(rng) % 223) + "." + std::to_string(byte(rng)) + "." + std::to_string(byte(rng)) +
           "." + std::to_string(byte(rng));
}

// `logic`: about 2 % of the lines become AND/OR rules, DOMAIN-WILDCARD and (at most 32)
// DOMAIN-REGEX, and two logic rules head the list (a QUIC block and a NOT), as converter
// templates write them.
Profile make_profile(int count, bool logic = false) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pct(0, 99), plen(8, 24), plen6(20, 64), port(1, 65000);
    static const char *tlds[] = {"com", "net", "org", "cn", "io", "jp"};
    static const char *policies[] = {"Proxy", "DIRECT", "REJECT", "Streaming", "Apple"};
    Profile p;
    if (logic) {
        p.lines.push_back("AND,((NETWORK,udp),(DST-PORT,443)),REJECT");
        p.lines.push_back("NOT,((DST-PORT,1-65535)),REJECT");
    }
    const int body = std::max(0, count - 3 - static_cast<int>(p.lines.size()));
    int regexes = 0;
    for (int i = 0; i < body; ++i) {
        const std::string policy = policies[i % 5];
        if (logic && pct(rng) < 2) {
            auto d = label(rng) + "." + tlds[pct(rng) % 6];
            switch (pct(rng) % 5) {
            case 0:
                p.suffixes.push_back(d);  // queried over TCP: the candidate is checked and fails
                p.lines.push_back("AND,((DOMAIN-SUFFIX," + d + "),(NETWORK,udp))," + policy);
                break;
            case 1:
                p.exacts.push_back(d);
                p.lines.push_back("OR,((DOMAIN," + d + "),(DOMAIN-SUFFIX," + label(rng) + ".net))," + policy);
                break;
            case 2:
                p.lines.push_back("AND,((NETWORK,udp),(DST-PORT," + std::to_string(port(rng)) + "))," + policy);
                break;
            case 3:
                // Regexes are few in real lists; past 32 this draw writes the common wildcard.
                if (++regexes <= 32) {
                    p.lines.push_back("DOMAIN-REGEX,^" + label(rng) + "[0-9]*\\." + tlds[pct(rng) % 6] + "$," + policy);
                    break;
                }
                [[fallthrough]];
            default: p.lines.push_back("DOMAIN-WILDCARD,*." + d + "," + policy); break;
            }
            continue;
        }
        const int k = pct(rng);
        if (k < 42) {
            auto d = label(rng) + "." + tlds[pct(rng) % 6];
            if (pct(rng) < 30) d = label(rng) + "." + d;
            p.suffixes.push_back(d);
            p.lines.push_back("DOMAIN-SUFFIX," + d + "," + policy);
        } else if (k < 57) {
            auto d = label(rng) + "." + label(rng) + "." + tlds[pct(rng) % 6];
            p.exacts.push_back(d);
            p.lines.push_back("DOMAIN," + d + "," + policy);
        } else if (k < 59) {
            p.lines.push_back("DOMAIN-KEYWORD," + label(rng) + "," + policy);
        } else if (k < 90) {
            p.lines.push_back("IP-CIDR," + ip4(rng) + "/" + std::to_string(plen(rng)) + "," + policy +
                              (pct(rng) < 50 ? ",no-resolve" : ""));
        } else if (k < 94) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "2%03x:%x:%x::/%d", pct(rng) * 7, port(rng), port(rng), plen6(rng));
            p.lines.push_back(std::string("IP-CIDR6,") + buf + "," + policy + ",no-resolve");
        } else if (k < 96) {
            int lo = port(rng);
            p.lines.push_back("DST-PORT," + std::to_string(lo) + "-" + std::to_string(lo + pct(rng)) + "," + policy);
        } else if (k < 98) {
            p.lines.push_back("SRC-IP-CIDR,192.168." + std::to_string(pct(rng)) + ".0/24," + policy);
        } else {
            p.lines.push_back("PROCESS-NAME," + label(rng) + "," + policy);
        }
    }
    p.lines.push_back("GEOIP,LAN,DIRECT");
    p.lines.push_back("GEOIP,CN,DIRECT");
    p.lines.push_back("MATCH,Proxy");
    return p;
}

std::vector<Metadata> make_queries(const Profile &p, bool resolved) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pct(0, 99);
    std::vector<Metadata> out;
    for (int i = 0; i < 4096; ++i) {
        Metadata md;
        md.dst_port = 443;
        md.src_ip = asio::ip::make_address("127.0.0.1");
        md.src_port = static_cast<std::uint16_t>(40000 + i % 20000);
        const int k = pct(rng);
        if (k < 40 && !p.suffixes.empty()) {
            md.host = "www." + p.suffixes[rng() % p.suffixes.size()];
        } else if (k < 50 && !p.exacts.empty()) {
            md.host = p.exacts[rng() % p.exacts.size()];
        } else if (k < 80) {
            md.host = label(rng) + "." + label(rng) + ".com";  // a miss: walks every label
        }
        if (resolved || md.host.empty()) md.dst_ip = asio::ip::make_address(ip4(rng));
        md.process = resolved ? "firefox" : "";
        out.push_back(std::move(md));
    }
    return out;
}

std::unique_ptr<RuleEngine> build(const std::vector<std::string> &lines) {
    std::vector<Rule> rules;
    rules.reserve(lines.size());
    for (const auto &l : lines) rules.push_back(parse_rule(l));
    return std::make_unique<RuleEngine>(std::move(rules), std::map<std::string, RuleSet>{}, open_geoip(""));
}

// Matching against range(0) rules. Resolved: everything known (the second pass after resolving,
// or an IP-only request); otherwise the first pass on a fresh connection, host only, which may
// answer need_ip. Logic: logic rules, regexes and wildcards mixed in.
void match_rules(benchmark::State &state, bool resolved, bool logic) {
    auto profile = make_profile(static_cast<int>(state.range(0)), logic);
    auto engine = build(profile.lines);
    auto queries = make_queries(profile, resolved);
    std::size_t i = 0;
    for (auto _ : state) {
        auto res = engine->match(queries[i++ & 4095], resolved, resolved);
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_MatchResolved(benchmark::State &state) { match_rules(state, true, false); }
void BM_MatchFirstPass(benchmark::State &state) { match_rules(state, false, false); }
void BM_MatchResolvedLogic(benchmark::State &state) { match_rules(state, true, true); }
void BM_MatchFirstPassLogic(benchmark::State &state) { match_rules(state, false, true); }
BENCHMARK(BM_MatchResolved)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MatchFirstPass)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MatchResolvedLogic)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MatchFirstPassLogic)->Arg(100)->Arg(10000)->Arg(100000);

// Heap bytes in use (glibc): RSS would not show memory reused from an earlier iteration.
double heap_mib() {
#ifdef __GLIBC__
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
#else
    return 0;
#endif
}

// A profile's rule lines -> parsed rules -> indexed engine.
void BM_BuildFromLines(benchmark::State &state) {
    auto profile = make_profile(static_cast<int>(state.range(0)));
    double held = 0;
    for (auto _ : state) {
        const double before = heap_mib();
        auto engine = build(profile.lines);
        held = heap_mib() - before;
        benchmark::DoNotOptimize(engine.get());
    }
    state.counters["engine_heap_MiB"] = held;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildFromLines)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The whole rules part of a profile: YAML text -> yaml-cpp -> parse_rule -> engine, as a profile
// load does it (proxies and groups aside).
void BM_LoadProfileRules(benchmark::State &state) {
    auto profile = make_profile(static_cast<int>(state.range(0)));
    std::string text = "mode: rule\nrules:\n";
    for (const auto &l : profile.lines) text += "  - " + l + "\n";
    for (auto _ : state) {
        YAML::Node root = YAML::Load(text);
        std::vector<Rule> rules;
        rules.reserve(root["rules"].size());
        for (const auto &item : root["rules"]) rules.push_back(parse_rule(item.Scalar()));
        RuleEngine engine(std::move(rules), {}, open_geoip(""));
        benchmark::DoNotOptimize(&engine);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadProfileRules)->Arg(100000)->Unit(benchmark::kMillisecond);

// A rule provider file of the same size: YAML payload (yaml-cpp) or plain text.
void BM_LoadRuleSet(benchmark::State &state) {
    auto profile = make_profile(static_cast<int>(state.range(0)));
    const bool yaml = state.range(1) != 0;
    std::string text = yaml ? "payload:\n" : "";
    for (const auto &l : profile.lines) {
        auto body = l.substr(0, l.rfind(','));  // drop the policy: classical entries have none
        if (body.ends_with(",Proxy") || body.ends_with(",DIRECT") || body.ends_with(",REJECT") ||
            body.ends_with(",Streaming") || body.ends_with(",Apple"))
            body = body.substr(0, body.rfind(','));
        if (body.rfind("MATCH", 0) == 0) continue;
        text += yaml ? "  - '" + body + "'\n" : body + "\n";
    }
    for (auto _ : state) {
        auto set = parse_rule_set(text, Behavior::Classical);
        std::map<std::string, RuleSet> providers;
        providers.emplace("big", std::move(set));
        RuleEngine engine({parse_rule("RULE-SET,big,Proxy"), parse_rule("MATCH,DIRECT")}, std::move(providers),
                          open_geoip(""));
        benchmark::DoNotOptimize(&engine);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadRuleSet)->Args({100000, 1})->Args({100000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
