// geosite.dat reading: any bytes give categories or a ConfigError, never a crash; what it returns
// feeds the rule engine, which must build from it.
#include "adapter/outbound.hpp"
#include "rules/rule_engine.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    try {
        auto sets = clash::rules::read_geosite(bytes, {"cn", "google", "cn@ads"});
        auto src = std::make_shared<clash::rules::RuleSources>();
        std::vector<clash::rules::Rule> rules;
        for (auto &[name, set] : sets) rules.push_back(clash::rules::parse_rule("GEOSITE," + name + ",P"));
        src->geosite = std::move(sets);
        clash::rules::RuleEngine engine(std::move(rules), {}, nullptr, src);
        clash::Metadata md;
        md.host = "www.google.cn";
        (void)engine.match(md, true, true);
    } catch (const clash::ConfigError &) {}
    return 0;
}
