#pragma once
// What a controller route sees and hands back. Handlers only build answers and the session writes
// them, so an endpoint kept in another file is one row in the table in controller.cpp.

#include "engine/engine.hpp"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace clash::api {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Call {
    Request &req;
    std::map<std::string, std::string> query;
    std::string param;  // the route's :name, percent-decoded ("" for routes without one)
};

enum class FeedKind { Traffic, Logs, Connections, Memory };
struct FeedSpec {
    FeedKind kind = FeedKind::Traffic;
    LogLevel level = LogLevel::Info;
    long every_ms = 1000;
};

// Exactly one of: `res`, a whole answer; `feed`, a live feed (chunked or WebSocket); `slices`, a
// chunked answer with `res`'s status and headers whose body comes a part per call, "" at the end.
struct Reply {
    Response res;
    std::optional<FeedSpec> feed;
    std::function<std::string()> slices;
};

// JSON answers carry the CORS headers a loopback page needs.
Reply json_reply(const Request &req, http::status st, const nlohmann::json &body);
Reply message(const Request &req, http::status st, const std::string &msg);
Reply no_content(const Request &req);

using Handler = task<Reply> (*)(Engine &, Call &);

}  // namespace clash::api
