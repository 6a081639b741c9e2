// The SOCKS5 session: greeting, optional user/password, then CONNECT or UDP ASSOCIATE.
#include "engine/tunnel.hpp"

#include "inbound/handshake.hpp"
#include "net/util.hpp"
#include "outbound/dial_error.hpp"

#include <algorithm>

namespace clash::tunnel {

using namespace inbound;

task<void> socks5_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl) {
    constexpr std::size_t kLimit = 1024;
    Socks5Greeting greet;
    Parse p;
    while ((p = parse_socks5_greeting(buf, greet)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
    if (p == Parse::Error) co_return;
    buf.erase(0, greet.size);
    auto accounts = e.auth_accounts();
    const std::uint8_t method = accounts.empty() ? 0 : 2;
    if (std::find(greet.methods.begin(), greet.methods.end(), method) == greet.methods.end()) {
        co_await client->write(asio::buffer("\x05\xff", 2));
        co_return;
    }
    char reply[2] = {5, static_cast<char>(method)};
    co_await client->write(asio::buffer(reply, 2));
    if (method == 2) {
        Socks5Auth auth;
        while ((p = parse_socks5_auth(buf, auth)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
        if (p == Parse::Error) co_return;
        buf.erase(0, auth.size);
        bool ok = check_user_pass(auth.user, auth.pass, accounts);
        co_await client->write(asio::buffer(ok ? "\x01\x00" : "\x01\x01", 2));
        if (!ok) {
            log_warn("[SOCKS5] " + md.src_ip.to_string() + ": authentication failed");
            co_return;
        }
    }
    Socks5Request req;
    while ((p = parse_socks5_request(buf, req)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
    if (p == Parse::Error) {
        if (req.reply) {
            const char refusal[10] = {5, static_cast<char>(req.reply), 0, 1, 0, 0, 0, 0, 0, 0};
            co_await client->write(asio::buffer(refusal, sizeof refusal));
        }
        co_return;
    }
    buf.erase(0, req.size);
    if (req.command == 3) {
        dl.cancel();
        co_await udp_associate(e, std::move(client), md);
        co_return;
    }
    if (req.command != 1) {
        co_await client->write(asio::buffer("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return;
    }
    set_target(md, req.host, req.port);
    error_code why;
    std::optional<Dialed> dialed = co_await try_dial(e, md, &why);
    if (!dialed) {
        const char refusal[10] = {5, static_cast<char>(socks5_reply_code(why)), 0, 1, 0, 0, 0, 0, 0, 0};
        co_await client->write(asio::buffer(refusal, sizeof refusal));
        co_return;
    }
    co_await client->write(asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    dl.cancel();
    co_await relay(e, with_prefix(std::move(client), std::move(buf)), std::move(dialed->stream), dialed->conn);
}

}  // namespace clash::tunnel
