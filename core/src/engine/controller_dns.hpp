#pragma once
// GET /dns/query?name=..&type=.. : one question through the profile's resolver, answered in the
// JSON shape Clash's controller uses (Status, TC/RD/RA/AD/CD, Question, Answer, Authority, Additional).

#include "engine/controller_api.hpp"
#include "engine/engine.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace clash {

struct DnsQueryReply {
    int status = 200;  // HTTP status
    nlohmann::json body;
};

task<DnsQueryReply> dns_query_reply(Engine &e, const std::map<std::string, std::string> &query);
// The same as a row of the controller's route table.
task<api::Reply> dns_query_route(Engine &e, api::Call &c);

}  // namespace clash
