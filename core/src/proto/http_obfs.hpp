#pragma once
// HTTP/1.1 header obfuscation ("network: http"; v2ray's tcp transport with an http header): one
// request head in front of the client's first bytes, one response head in front of the server's.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash::proto {

struct HttpObfsOptions {
    std::string method = "GET";
    std::vector<std::string> paths = {"/"};  // one is picked per connection
    // Each header with its candidate values, one picked per connection.
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
    std::string default_host;  // Host when headers has none: server[:port]
};

// The request head, through its blank line. `pick(n)` chooses among n candidates (0..n-1).
template <class Pick>
std::string http_obfs_request(const HttpObfsOptions &o, Pick pick);

// Size of a response head (through its blank line) at the front of `in`; nullopt while
// incomplete; throws std::invalid_argument when it is not an HTTP/1.x response or too long.
std::optional<std::size_t> http_obfs_response_size(std::string_view in);

template <class Pick>
std::string http_obfs_request(const HttpObfsOptions &o, Pick pick) {
    const std::string &path = o.paths.empty() ? std::string("/") : o.paths[pick(o.paths.size())];
    std::string head = o.method + " " + path + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto &[name, values] : o.headers) {
        if (values.empty()) continue;
        if (name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
            (name[3] | 0x20) == 't')
            host = true;
        head += name + ": " + values[pick(values.size())] + "\r\n";
    }
    if (!host) head += "Host: " + o.default_host + "\r\n";
    head += "\r\n";
    return head;
}

}  // namespace clash::proto
