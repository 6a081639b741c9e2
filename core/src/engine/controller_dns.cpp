#include "engine/controller_dns.hpp"

#include "dns/resolver.hpp"

namespace clash {
using json = nlohmann::json;

namespace {
json records(const std::vector<dns::Record> &rs) {
    json out = json::array();
    for (auto &r : rs) out.push_back({{"name", r.name + "."}, {"type", r.type}, {"TTL", r.ttl}, {"data", r.data}});
    return out;
}
json error(const std::string &m) { return json{{"message", m}}; }
}  // namespace

task<DnsQueryReply> dns_query_reply(Engine &e, const std::map<std::string, std::string> &query) {
    auto res = e.resolver();
    if (!res || !res->enabled()) co_return DnsQueryReply{500, error("DNS section is disabled")};
    auto name_it = query.find("name");
    std::string name = name_it == query.end() ? "" : name_it->second;
    auto type_it = query.find("type");
    auto type = dns::type_from_text(type_it == query.end() || type_it->second.empty() ? "A" : type_it->second);
    if (!type) co_return DnsQueryReply{400, error("invalid query type")};
    if (dns::canonical_name(name).empty() || name.size() > 254) co_return DnsQueryReply{400, error("invalid name")};
    dns::Message m;
    try {
        m = co_await res->query(name, *type);
    } catch (const dns::WireError &err) {
        co_return DnsQueryReply{400, error(err.what())};
    } catch (const std::exception &err) { co_return DnsQueryReply{500, error(err.what())}; }
    json body{{"Status", m.rcode}, {"TC", m.tc}, {"RD", m.rd}, {"RA", m.ra}, {"AD", m.ad}, {"CD", m.cd}};
    json q = json::array();
    for (auto &qq : m.questions)
        q.push_back({{"Name", dns::canonical_name(qq.name) + "."}, {"Qtype", qq.type}, {"Qclass", qq.klass}});
    body["Question"] = q;
    if (!m.answers.empty()) body["Answer"] = records(m.answers);
    if (!m.authority.empty()) body["Authority"] = records(m.authority);
    if (!m.additional.empty()) body["Additional"] = records(m.additional);
    co_return DnsQueryReply{200, body};
}

task<api::Reply> dns_query_route(Engine &e, api::Call &c) {
    auto d = co_await dns_query_reply(e, c.query);
    co_return api::json_reply(c.req, static_cast<api::http::status>(d.status), d.body);
}

}  // namespace clash
