// SOCKS5 handshake as the listener runs it: greeting, optional user/password, request.
#include "inbound/handshake.hpp"
#include "proto/address.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace clash::inbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    Socks5Greeting g;
    if (parse_socks5_greeting(in, g) != Parse::Ok) return 0;
    if (g.size > in.size()) std::abort();
    in.remove_prefix(g.size);
    bool wants_auth = !in.empty() && in[0] == 1;
    if (wants_auth) {
        Socks5Auth a;
        if (parse_socks5_auth(in, a) != Parse::Ok) return 0;
        if (a.size > in.size() || a.user.size() > 255 || a.pass.size() > 255) std::abort();
        check_user_pass(a.user, a.pass, {"u:p"});
        in.remove_prefix(a.size);
    }
    Socks5Request r;
    if (parse_socks5_request(in, r) != Parse::Ok) return 0;
    if (r.size > in.size() || r.host.empty()) std::abort();
    // What we parsed encodes back to an address the parser accepts again.
    clash::proto::Bytes wire{5, 1, 0};
    clash::proto::append_socks_addr(wire, r.host, r.port);
    const std::string again(wire.begin(), wire.end());
    Socks5Request r2;
    if (parse_socks5_request(again, r2) != Parse::Ok || r2.port != r.port) std::abort();
    return 0;
}
