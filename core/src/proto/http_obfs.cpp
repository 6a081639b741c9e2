#include "proto/http_obfs.hpp"

#include <stdexcept>

namespace clash::proto {

std::optional<std::size_t> http_obfs_response_size(std::string_view in) {
    constexpr std::string_view kPrefix = "HTTP/1.";
    const std::size_t check = std::min(in.size(), kPrefix.size());
    if (in.substr(0, check) != kPrefix.substr(0, check)) throw std::invalid_argument("http obfs: not an HTTP response");
    const auto end = in.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        // v2ray answers a head it does not expect (another path or method) with 400 or 404, then closes.
        const auto sp = in.find(' ');
        if (sp == std::string_view::npos || sp + 1 >= end || in[sp + 1] != '2')
            throw std::invalid_argument("http obfs: server answered " + std::string(in.substr(0, in.find("\r\n"))));
        return end + 4;
    }
    if (in.size() > 8192) throw std::invalid_argument("http obfs: response head too long");
    return std::nullopt;
}

}  // namespace clash::proto
