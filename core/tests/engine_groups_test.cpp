// Load-balance and fallback groups carrying real curl traffic. Local origins stand in for the
// member proxies: each answers CONNECT and then serves the tunnelled request itself, so the body
// names the member that carried it.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>

using namespace clash;
using namespace testutil;

namespace {

class GroupTraffic : public EngineTest {
protected:
    // Profile with http members (name -> port), `group` and everything routed to it.
    void load_group(const std::vector<std::pair<std::string, int>> &members, const std::string &group) {
        socks = free_port();
        std::string y = ports_yaml(0, socks, 0) + "proxies:\n";
        for (auto &[name, port] : members)
            y += "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
        load(y + "proxy-groups:\n  - " + group + "\nrules: [\"MATCH,G\"]\n");
    }
    // The member that served http://host/path ("" when the request failed).
    std::string member_for(const std::string &host, const std::string &path = "/") {
        auto body = curl("--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " http://" + host + path);
        auto sp = body.find(' ');
        return sp == std::string::npos || body.substr(sp + 1) != path ? "" : body.substr(0, sp);
    }
    // Waits (bounded) until the health checks have a result for `name`; true when it is `failed`.
    bool checked(const std::string &name, bool failed) {
        for (int i = 0; i < 150; ++i) {
            auto h = (*engine.proxy(name))["history"];
            if (!h.empty() && (h.back()["delay"].get<int>() == 0) == failed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string probe() { return "url: '" + origin_url("/probe") + "'"; }
    int socks = 0;
};

}  // namespace

TEST_F(GroupTraffic, RoundRobinAlternatesMembersPerConnection) {
    Origin a{"a"}, b{"b"};
    load_group({{"a", a.port}, {"b", b.port}},
               "{name: G, type: load-balance, strategy: round-robin, proxies: [a, b], " + probe() + ", interval: 600}");
    LogTap tap;
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i) {
        auto host = "r" + std::to_string(i) + ".rr.test";
        got.push_back(member_for(host, "/n" + std::to_string(i)));
        ASSERT_FALSE(got.back().empty()) << i;
        // The chain the engine reports is the member that really carried the connection.
        EXPECT_TRUE(tap.contains(host + ":80 using G -> " + got.back() + " ")) << tap.all();
    }
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i], got[i - 1]) << "connection " << i;
    EXPECT_EQ(std::count(got.begin(), got.end(), "a"), 3);
}

TEST_F(GroupTraffic, ConsistentHashingKeepsASiteOnOneMember) {
    Origin a{"a"}, b{"b"};
    load_group(
        {{"a", a.port}, {"b", b.port}},
        "{name: G, type: load-balance, strategy: consistent-hashing, proxies: [a, b], " + probe() + ", interval: 600}");
    std::map<std::string, std::string> site_member;
    std::set<std::string> used;
    for (int s = 0; s < 12; ++s) {
        auto site = "site" + std::to_string(s) + ".test";
        // Subdomains and repeats of one site: all on the member of its first request.
        for (auto host : {"www." + site, site, "api." + site, "www." + site}) {
            auto m = member_for(host);
            ASSERT_FALSE(m.empty()) << host;
            auto [it, first] = site_member.emplace(site, m);
            EXPECT_EQ(m, it->second) << host;
            used.insert(m);
        }
    }
    // Twelve sites hash onto both members, not all onto one.
    EXPECT_EQ(used, (std::set<std::string>{"a", "b"}));
}

// A member whose port is closed fails its health check; the group then leaves it out.
struct DeadMemberCase {
    const char *name;
    const char *group;  // flow-style body after "name: G, "
};

class DeadMember : public GroupTraffic, public ::testing::WithParamInterface<DeadMemberCase> {};

TEST_P(DeadMember, TrafficAvoidsAMemberThatFailedItsCheck) {
    Origin live{"live"};
    int closed = free_port();
    load_group({{"dead", closed}, {"live", live.port}}, std::string("{name: G, ") + GetParam().group +
                                                            ", proxies: [dead, live], " + probe() + ", interval: 600}");
    ASSERT_TRUE(checked("dead", true));
    ASSERT_TRUE(checked("live", false));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(member_for("h" + std::to_string(i) + ".site" + std::to_string(i) + ".test"), "live");
}

INSTANTIATE_TEST_SUITE_P(Groups, DeadMember,
                         ::testing::Values(DeadMemberCase{"Fallback", "type: fallback"},
                                           DeadMemberCase{"RoundRobin", "type: load-balance, strategy: round-robin"},
                                           DeadMemberCase{"ConsistentHashing",
                                                          "type: load-balance, strategy: consistent-hashing"}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(GroupTraffic, FallbackUsesTheFirstAliveMemberAndMovesOnWhenItDies) {
    auto first = std::make_unique<Origin>("first");
    Origin second{"second"};
    load_group({{"first", first->port}, {"second", second.port}},
               "{name: G, type: fallback, proxies: [first, second], " + probe() + ", interval: 1, lazy: false}");
    ASSERT_TRUE(checked("first", false));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(member_for("x" + std::to_string(i) + ".test"), "first");
    EXPECT_EQ((*engine.proxy("G"))["now"], "first");
    first.reset();  // its port now refuses connections
    // The next health check finds the member gone.
    ASSERT_TRUE(checked("first", true));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(member_for("y" + std::to_string(i) + ".test"), "second");
    EXPECT_EQ((*engine.proxy("G"))["now"], "second");
}

// A relay has no single member to hand out; the selector must hand out the relay itself.
TEST_F(GroupTraffic, RelayInsideASelectorCarriesTraffic) {
    Origin a{"a"};
    socks = free_port();
    load(ports_yaml(0, socks, 0) +
         "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: " + std::to_string(a.port) +
         "}\nproxy-groups:\n  - {name: Chain, type: relay, proxies: [a]}\n  - {name: G, type: select, proxies: [Chain, "
         "DIRECT]}\n"
         "rules: [\"MATCH,G\"]\n");
    EXPECT_EQ(member_for("relayed.test", "/r"), "a");
}
