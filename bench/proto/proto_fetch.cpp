// Drives one outbound from a profile entry: downloads a file through it, or runs many one-request
// connections, and prints our process's CPU time. Compare with the client-side share of a peer.
//
//   proto_fetch '<yaml proxy entry>' <origin host> <origin port> <path> [connections] [concurrency]
//   connections = 0 (default): one download, report MiB/s and CPU s/GiB.
//   connections > 0: that many one-request connections, `concurrency` at a time; report req/s and CPU us/req.
#include "outbound/factory.hpp"

#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <iostream>

using namespace clash;

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

task<std::size_t> one_request(Outbound &out, DialContext &ctx, const Metadata &target, const std::string &req) {
    auto s = co_await out.dial(target, ctx);
    co_await s->write(asio::buffer(req));
    static thread_local std::vector<char> buf(256 * 1024);
    std::size_t total = 0;
    for (;;) {
        const std::size_t n = co_await s->read_some(asio::buffer(buf));
        if (n == 0) break;
        total += n;
    }
    s->close();
    co_return total;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::cerr << "usage: proto_fetch '<yaml proxy>' host port path [connections] [concurrency]\n";
        return 2;
    }
    auto out = make_outbound(YAML::Load(argv[1]));
    if (!out) {
        std::cerr << "not a proxy entry this core builds\n";
        return 2;
    }
    const std::string host = argv[2];
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    const std::string req =
        std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const long conns = argc > 5 ? std::stol(argv[5]) : 0;
    const long conc = argc > 6 ? std::stol(argv[6]) : 8;

    asio::io_context io;
    DialContext ctx;
    ctx.executor = io.get_executor();
    ctx.connect = [&io](const std::string &h, std::uint16_t p) -> task<StreamPtr> {
        asio::ip::tcp::socket s(io);
        co_await s.async_connect({asio::ip::make_address(h), p}, asio::use_awaitable);
        s.set_option(asio::ip::tcp::no_delay(true));
        co_return std::make_unique<TcpStream>(std::move(s));
    };
    Metadata target;
    target.dst_ip = asio::ip::make_address(host);
    target.dst_port = port;

    std::size_t bytes = 0;
    long done = 0, failed = 0, started = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::function<void()> launch;  // outlives io.run(): completions call it
    if (conns == 0) {
        asio::co_spawn(io, one_request(*out, ctx, target, req), [&](std::exception_ptr e, std::size_t n) {
            if (e) ++failed;
            bytes = n;
        });
    } else {
        launch = [&] {
            if (started >= conns) return;
            ++started;
            asio::co_spawn(io, one_request(*out, ctx, target, req), [&](std::exception_ptr e, std::size_t n) {
                if (e && failed < 5) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception &x) { std::fprintf(stderr, "request failed: %s\n", x.what()); }
                }
                if (e || n == 0) ++failed;
                ++done;
                bytes += n;
                launch();
            });
        };
        for (long i = 0; i < conc; ++i) launch();
    }
    io.run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (conns == 0) {
        std::printf("bytes=%zu wall_s=%.3f MiB/s=%.1f cpu_s=%.3f cpu_s_per_GiB=%.3f failed=%ld\n", bytes, wall,
                    bytes / wall / 1048576.0, cpu, bytes ? cpu / (bytes / 1073741824.0) : 0.0, failed);
    } else {
        std::printf("requests=%ld failed=%ld wall_s=%.3f req/s=%.0f cpu_us_per_req=%.1f\n", done, failed, wall,
                    done / wall, done ? cpu / done * 1e6 : 0.0);
    }
    return failed ? 1 : 0;
}
