// Protocol streams against scripted servers on loopback: what goes on the wire first, and how
// tampered, truncated or wrong-key answers end the stream (an error, never a crash or a hang).
#include "proto/address.hpp"
#include "proto/errors.hpp"
#include "outbound/shadowsocks.hpp"
#include "outbound/vmess.hpp"
#include "proto/ss_codec.hpp"
#include "proto_peers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace pm_test;
using namespace clash;
using namespace clash::proto;

namespace {

// Accepts one connection, reads `expect` bytes, sends `reply`, half-closes and drains, so that our
// end sees a clean EOF rather than a reset.
class ScriptedServer {
public:
    ScriptedServer(asio::io_context &io, std::size_t expect, std::function<Bytes(const Bytes &)> reply)
        : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, run(expect, std::move(reply)), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const Bytes &received() const { return received_; }

private:
    task<void> run(std::size_t expect, std::function<Bytes(const Bytes &)> reply) {
        auto s = co_await acceptor_.async_accept(asio::use_awaitable);
        received_.resize(expect);
        co_await asio::async_read(s, asio::buffer(received_), asio::use_awaitable);
        const Bytes out = reply(received_);
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        boost::system::error_code ec;
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        char sink[4096];
        while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::ip::tcp::acceptor acceptor_;
    Bytes received_;
};

struct Outcome {
    std::string data;
    boost::system::error_code error;
};

task<Outcome> talk(ProxyAdapter &out, asio::io_context &io, std::uint16_t server_port, std::string payload) {
    Outcome r;
    try {
        asio::ip::tcp::socket sock(io);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server_port}, asio::use_awaitable);
        Metadata target;
        target.host = "origin.test";
        target.dst_port = 8443;
        auto s = co_await out.handshake(std::make_unique<TcpStream>(std::move(sock)), target);
        co_await s->write(asio::buffer(payload));
        char buf[4096];
        for (;;) {
            const std::size_t n = co_await s->read_some(asio::buffer(buf));
            if (n == 0) break;
            r.data.append(buf, n);
        }
    } catch (const boost::system::system_error &e) { r.error = e.code(); }
    co_return r;
}

const SsCipher &aes128() { return *find_ss_cipher("aes-128-gcm"); }

}  // namespace

TEST(ProtoStream, SsSendsAddressAndPayloadInTheFirstChunkAndReadsTheReply) {
    IoThread io;
    SsOutbound out({"s", "127.0.0.1", 1, &aes128(), "pw", false});
    const Bytes key = evp_bytes_to_key("pw", 16);
    const std::string payload = "GET / HTTP/1.1\r\n\r\n";
    Bytes addr;
    append_socks_addr(addr, "origin.test", 8443);
    const std::size_t first_size = 16 + addr.size() + payload.size() + kSsChunkOverhead;
    std::string seen_first;
    ScriptedServer server(io.io(), first_size, [&](const Bytes &in) {
        SsChunkReader r(aes128(), key);
        auto space = r.prepare();
        std::memcpy(space.data(), in.data(), in.size());
        r.commit(in.size());
        char pt[256];
        seen_first.assign(pt, r.read(reinterpret_cast<std::uint8_t *>(pt), sizeof pt));
        SsChunkWriter w(aes128(), key);
        Bytes reply;
        w.write(reinterpret_cast<const std::uint8_t *>("pong"), 4, reply);
        return reply;
    });
    auto r = io.run(talk(out, io.io(), server.port(), payload));
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.data, "pong");
    EXPECT_EQ(seen_first, std::string(addr.begin(), addr.end()) + payload);
}

TEST(ProtoStream, SsTamperedTruncatedOrForeignRepliesEndWithAnError) {
    const Bytes key = evp_bytes_to_key("pw", 16);
    struct Case {
        const char *name;
        std::function<Bytes()> reply;
        proto::ProtoErrc want;
        const char *data_before;
    };
    auto good = [&](const char *text) {
        SsChunkWriter w(aes128(), key);
        Bytes b;
        w.write(reinterpret_cast<const std::uint8_t *>(text), std::strlen(text), b);
        return std::make_pair(std::move(w), std::move(b));
    };
    const Case cases[] = {
        {"tampered second chunk",
         [&] {
             auto [w, b] = good("first");
             const std::size_t at = b.size();
             w.write(reinterpret_cast<const std::uint8_t *>("second"), 6, b);
             b[at + 20] ^= 0x10;
             return b;
         },
         proto::ProtoErrc::auth_failed, "first"},
        {"cut inside a chunk",
         [&] {
             auto [w, b] = good("first");
             w.write(reinterpret_cast<const std::uint8_t *>("second"), 6, b);
             b.resize(b.size() - 5);
             return b;
         },
         proto::ProtoErrc::truncated, "first"},
        {"other key",
         [&] {
             SsChunkWriter w(aes128(), evp_bytes_to_key("other", 16));
             Bytes b;
             w.write(reinterpret_cast<const std::uint8_t *>("x"), 1, b);
             return b;
         },
         proto::ProtoErrc::auth_failed, ""},
    };
    for (const auto &c : cases) {
        IoThread io;
        SsOutbound out({"s", "127.0.0.1", 1, &aes128(), "pw", false});
        ScriptedServer server(io.io(), 1, [&](const Bytes &) { return c.reply(); });
        auto r = io.run(talk(out, io.io(), server.port(), "hi"));
        EXPECT_EQ(r.error, make_error_code(c.want)) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.data, c.data_before) << c.name;
    }
}

TEST(ProtoStream, VmessGarbageOrTruncatedResponseEndsWithAnError) {
    VmessConfig cfg;
    cfg.name = "v";
    cfg.server = "127.0.0.1";
    cfg.port = 1;
    cfg.uuid = *parse_uuid("5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10");
    for (int variant = 0; variant < 2; ++variant) {
        IoThread io;
        VmessOutbound out(cfg);
        ScriptedServer server(io.io(), 16, [&](const Bytes &) {
            Bytes b(variant == 0 ? 64 : 10, 0xA5);  // garbage header, or fewer bytes than a header
            return b;
        });
        auto r = io.run(talk(out, io.io(), server.port(), "hello"));
        const auto want = variant == 0 ? proto::ProtoErrc::auth_failed : proto::ProtoErrc::truncated;
        EXPECT_EQ(r.error, make_error_code(want)) << variant << ": " << r.error.message();
        EXPECT_EQ(r.data, "");
    }
}

namespace {
task<void> write_then_close(std::shared_ptr<TcpStream> w, std::string first, std::string second) {
    co_await w->write(asio::buffer(first));
    co_await w->write(asio::buffer(second));
    w->shutdown_write();
}
}  // namespace

// TcpStream completes what it can at once and falls back to waiting: a write far larger than the
// socket buffers (partly written at once, the rest after the reader starts), then reads of every size,
// must deliver every byte in order and end with a clean EOF.
TEST(ProtoStream, TcpStreamDeliversLargeWritesAndBurstsOfReadsInOrder) {
    IoThread io;
    for (std::size_t read_size : {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 20}) {
        auto run = [&]() -> task<std::string> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
            asio::ip::tcp::socket a(ex), b(ex);
            co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
            co_await acc.async_accept(b, asio::use_awaitable);
            auto writer = std::make_shared<TcpStream>(std::move(a));
            TcpStream reader(std::move(b));
            const std::string big = make_body(8 << 20, 7), tail = make_body(3000, 8);
            asio::co_spawn(ex, write_then_close(writer, big, tail), asio::detached);
            // Let the writer fill the socket buffers before anything is read.
            asio::steady_timer t(ex, std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
            std::string got, buf(read_size, '\0');
            for (std::size_t n; (n = co_await reader.read_some(asio::buffer(buf))) > 0;) got.append(buf, 0, n);
            co_return got == big + tail ? std::string() : "bytes differ: got " + std::to_string(got.size());
        };
        EXPECT_EQ(io.run(run()), "") << "read size " << read_size;
    }
}
