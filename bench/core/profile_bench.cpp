// Loading a profile with many rules: YAML parse, proxies, groups, rule parsing and the matcher build;
// the rules list read directly, and (yaml_cpp=1) the same profile entirely through yaml-cpp.
#include "engine/profile.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// `yaml_cpp`: a comment after the first rule sends the whole document through yaml-cpp, as
// any layout the direct reader does not take would.
std::string big_profile(int rules, bool yaml_cpp) {
    std::string y = "mode: rule\nproxies:\n";
    for (int i = 0; i < 50; ++i)
        y += "  - {name: p" + std::to_string(i) + ", type: socks5, server: 10.0.0." + std::to_string(i) +
             ", port: 1080}\n";
    y += "proxy-groups:\n  - {name: Sel, type: select, proxies: [";
    for (int i = 0; i < 50; ++i) y += (i ? ", p" : "p") + std::to_string(i);
    y += "]}\nrules:\n";
    if (yaml_cpp) y += "  - DOMAIN,first.example,DIRECT # read by yaml-cpp\n";
    for (int i = 0; i < rules; ++i) {
        switch (i % 5) {
        case 0: y += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,Sel\n"; break;
        case 1: y += "  - DOMAIN,host" + std::to_string(i) + ".example.org,DIRECT\n"; break;
        case 2: y += "  - DOMAIN-KEYWORD,kw" + std::to_string(i) + ",REJECT\n"; break;
        case 3:
            y += "  - IP-CIDR," + std::to_string(10 + i % 200) + "." + std::to_string((i / 200) % 256) + "." +
                 std::to_string(i % 256) + ".0/24,Sel,no-resolve\n";
            break;
        default: y += "  - DST-PORT," + std::to_string(1000 + i % 60000) + ",DIRECT\n"; break;
        }
    }
    return y + "  - MATCH,Sel\n";
}

void BM_LoadProfile(benchmark::State &state) {
    auto text = big_profile(static_cast<int>(state.range(0)), state.range(1) != 0);
    auto history = std::make_shared<clash::DelayHistory>();
    for (auto _ : state) {
        auto p = clash::parse_profile(text, ".", history);
        clash::rules::RuleEngine engine(p->rules, p->provider_sets, clash::rules::open_geoip(""));
        benchmark::DoNotOptimize(engine.rules().size());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadProfile)
    ->ArgNames({"rules", "yaml_cpp"})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
