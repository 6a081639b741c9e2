// Resolver cost per lookup. The loop runs inside one coroutine on the benchmark's own thread, so
// the figures hold the resolver's work and the loopback round trip, not a thread hop per call.
//   build/bin/dns_bench --benchmark_min_time=1
#include "dns_peers.hpp"

#include "dns/resolver.hpp"

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

namespace {
using namespace pm_test;
namespace dns = clash::dns;

struct Peers {
    TempDir dir;
    TestCa ca{dir};
    // Every name under bench.test gets the zone's address: each new name is a real miss.
    Unbound unbound{dir,
                    "bench",
                    ca,
                    {"bench.test. 300 IN A 10.7.0.1", "hot.test. 300 IN A 10.7.0.2"},
                    {"local-zone: \"bench.test.\" redirect"}};
    Dnsdist doh{dir, ca, unbound};
    TrustTestCa trust{ca};
};

// Destroyed at exit, which ends the servers by their PIDs.
Peers &peers() {
    static Peers p;
    return p;
}

std::shared_ptr<dns::Resolver> make(const std::string &server) {
    auto root = YAML::Load("dns:\n  enable: true\n  nameserver: ['" + server + "']\n");
    std::vector<std::string> notes;
    return dns::Resolver::create(dns::parse_config(root["dns"], root["hosts"], notes), nullptr);
}

// `io` must outlive the resolver: its kept connections are sockets of that context.
template <class Body>
void run_loop(boost::asio::io_context &io, benchmark::State &state, Body body) {
    std::exception_ptr err;
    boost::asio::co_spawn(
        io,
        [&]() -> clash::task<void> {
            for (auto _ : state) co_await body();
        },
        [&](std::exception_ptr e) { err = e; });
    io.run();
    if (err) {
        try {
            std::rethrow_exception(err);
        } catch (const std::exception &e) { state.SkipWithError(e.what()); }
    }
}

void BM_CacheHit(benchmark::State &state) {
    boost::asio::io_context io;
    auto r = make("127.0.0.1:" + std::to_string(peers().unbound.port));
    run_loop(io, state, [&]() -> clash::task<void> {
        auto ips = co_await r->resolve("hot.test");
        benchmark::DoNotOptimize(ips);
    });
    state.counters["upstream"] = static_cast<double>(r->stats().upstream_exchanges);
}
BENCHMARK(BM_CacheHit);

void BM_Miss(benchmark::State &state) {
    auto &p = peers();
    const std::string servers[] = {
        "udp://127.0.0.1:" + std::to_string(p.unbound.port),
        "tcp://127.0.0.1:" + std::to_string(p.unbound.port),
        "tls://127.0.0.1:" + std::to_string(p.unbound.tls_port),
        "https://127.0.0.1:" + std::to_string(p.doh.port) + "/dns-query",
    };
    static const char *names[] = {"udp", "tcp", "tls", "https"};
    state.SetLabel(names[state.range(0)]);
    boost::asio::io_context io;
    auto r = make(servers[state.range(0)]);
    std::uint64_t n = 0;
    run_loop(io, state, [&]() -> clash::task<void> {
        auto ips = co_await r->resolve("n" + std::to_string(n++) + ".bench.test");
        if (ips.size() != 1) throw std::runtime_error("unexpected answer");
    });
    state.counters["hits"] = static_cast<double>(r->stats().cache_hits);
}
BENCHMARK(BM_Miss)->DenseRange(0, 3)->UseRealTime();

// The floor for a UDP miss: one query and its answer on a plain blocking socket, no resolver.
void BM_RawUdpRoundTrip(benchmark::State &state) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io);
    s.open(boost::asio::ip::udp::v4());
    s.connect({boost::asio::ip::make_address("127.0.0.1"), peers().unbound.port});
    std::uint64_t n = 0;
    std::vector<std::uint8_t> buf(1500);
    for (auto _ : state) {
        auto q = dns::encode_query(static_cast<std::uint16_t>(n), "r" + std::to_string(n) + ".bench.test", dns::kA);
        ++n;
        s.send(boost::asio::buffer(q));
        auto got = s.receive(boost::asio::buffer(buf));
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_RawUdpRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
