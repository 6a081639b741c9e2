// The rule-provider table the client's converter also passes: for each provider line, the plain
// rules the converter writes must route every listed target as the core's own reading of the line
// (a RULE-SET over the provider) does.
#include "rules/rule_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace clash::rules {
namespace {

nlohmann::json table() {
    std::ifstream in(PM_SOURCE_DIR "/tests/data/rule_provider_lines.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// "host", "host:port" or an IP address.
Metadata target(const std::string &t) {
    Metadata md;
    md.dst_port = 443;
    error_code ec;
    auto ip = asio::ip::make_address(t, ec);
    if (!ec) {
        md.dst_ip = ip;
        return md;
    }
    const auto colon = t.rfind(':');
    md.host = t.substr(0, colon);
    if (colon != std::string::npos) md.dst_port = static_cast<std::uint16_t>(std::stoi(t.substr(colon + 1)));
    return md;
}

std::string route(const RuleEngine &engine, const Metadata &md) {
    MatchResult r = engine.match(md);
    if (r.need_ip || r.need_process) r = engine.match(md, true, true);
    return r.index == MatchResult::npos ? std::string("none") : engine.rules()[r.index].policy;
}

TEST(RuleProviderTable, PlainRulesRouteAsTheProviderDoes) {
    const nlohmann::json t = table();
    ASSERT_GE(t.at("cases").size(), 10u);
    for (const auto &c : t.at("cases")) {
        const std::string line = c.at("line");
        SCOPED_TRACE(c.at("behavior").get<std::string>() + " " + line);
        std::map<std::string, RuleSet> providers;
        providers["set"] = parse_rule_set(line + "\n", parse_behavior(c.at("behavior").get<std::string>()));
        RuleEngine reference({parse_rule("RULE-SET,set,P"), parse_rule("MATCH,OTHER")}, providers, nullptr);
        std::vector<Rule> plain;
        for (const auto &r : c.at("rules")) plain.push_back(parse_rule(r.get<std::string>()));
        plain.push_back(parse_rule("MATCH,OTHER"));
        RuleEngine converted(std::move(plain), providers, nullptr);
        for (const auto &m : c.at("match")) {
            const Metadata md = target(m);
            EXPECT_EQ(route(reference, md), "P") << m;
            EXPECT_EQ(route(converted, md), "P") << m;
        }
        for (const auto &m : c.at("miss")) {
            const Metadata md = target(m);
            EXPECT_EQ(route(reference, md), "OTHER") << m;
            EXPECT_EQ(route(converted, md), "OTHER") << m;
        }
    }
}

}  // namespace
}  // namespace clash::rules
