// GET /dns/query. This core still resolves through the system, which answers addresses but not
// DNS messages, so there is nothing honest to report yet: say so plainly.
#include "engine/controller_api.hpp"

namespace clash::api {

task<Reply> dns_query(Engine &, Call &c) {
    co_return message(c.req, http::status::not_implemented, "DNS queries need the built-in resolver, which is not enabled");
}

}  // namespace clash::api
