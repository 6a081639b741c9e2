// HTTP proxy handshake: request heads, host:port targets, absolute URIs and Basic credentials.
#include "inbound/handshake.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace clash::inbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    HttpHead h;
    Parse p = parse_http_head(in, h);
    if (p == Parse::Ok) {
        if (h.size > in.size() || h.size > kMaxHttpHead) std::abort();
        // The head alone parses the same way: what follows it is never part of it.
        HttpHead again;
        if (parse_http_head(in.substr(0, h.size), again) != Parse::Ok || again.size != h.size) std::abort();
        (void)h.has_token("Connection", "close");
        split_host_port(h.target);
        if (auto u = parse_absolute_uri(h.target); u && (u->path.empty() || u->path[0] != '/')) std::abort();
        if (auto *a = h.header("Proxy-Authorization")) check_basic_auth(*a, {"u:p"});
    }
    // A prefix of a complete head is never reported as a different complete head.
    if (p == Parse::Ok && h.size > 1) {
        HttpHead shorter;
        if (parse_http_head(in.substr(0, h.size - 1), shorter) == Parse::Ok) std::abort();
    }
    if (auto d = base64_decode(in)) (void)base64_encode(*d);
    return 0;
}
