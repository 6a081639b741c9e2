// Throughput of the Shadowsocks and VMess chunk codecs, both directions, per cipher.
#include "proto/ss_codec.hpp"
#include "proto/vmess_codec.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace clash::proto;

namespace {
const char *kSs[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

void SsSeal(benchmark::State &st) {
    const SsCipher &c = *find_ss_cipher(kSs[st.range(0)]);
    const Bytes key = evp_bytes_to_key("bench", c.key_size);
    const std::size_t n = static_cast<std::size_t>(st.range(1));
    Bytes in(n, 0x42), out;
    out.reserve(SsChunkWriter::sealed_size(n) + 64);
    SsChunkWriter w(c, key);
    for (auto _ : st) {
        out.clear();
        w.write(in.data(), n, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
    st.SetLabel(c.name.data());
}

void SsOpen(benchmark::State &st) {
    const SsCipher &c = *find_ss_cipher(kSs[st.range(0)]);
    const Bytes key = evp_bytes_to_key("bench", c.key_size);
    const std::size_t n = static_cast<std::size_t>(st.range(1));
    // One long ciphertext stream, fed in read-sized pieces as a socket would deliver it.
    SsChunkWriter w(c, key);
    Bytes stream;
    const Bytes block(n, 0x42);
    const std::size_t rounds = 64;
    for (std::size_t i = 0; i < rounds; ++i) w.write(block.data(), n, stream);
    Bytes out(128 * 1024);  // the relay's buffer
    std::size_t total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        SsChunkReader r(c, key);
        st.ResumeTiming();
        std::size_t pos = 0;
        while (pos < stream.size()) {
            auto space = r.prepare();
            const std::size_t k = std::min(space.size(), stream.size() - pos);
            std::memcpy(space.data(), stream.data() + pos, k);
            r.commit(k);
            pos += k;
            for (std::size_t got; (got = r.read(out.data(), out.size())) > 0;) total += got;
        }
    }
    benchmark::DoNotOptimize(total);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * rounds * n));
    st.SetLabel(c.name.data());
}

void VmessSeal(benchmark::State &st) {
    const auto sec = static_cast<VmessSecurity>(st.range(0));
    Key16 key{}, iv{};
    random_bytes(key.data(), 16);
    random_bytes(iv.data(), 16);
    const std::size_t n = static_cast<std::size_t>(st.range(1));
    VmessBodyWriter w(sec, key, iv, true);
    Bytes in(n, 0x42), out;
    for (auto _ : st) {
        out.clear();
        w.write(in.data(), n, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
    st.SetLabel(sec == VmessSecurity::Aes128Gcm ? "aes-128-gcm" : "chacha20-poly1305");
}

void VmessSessionSetup(benchmark::State &st) {
    // Per-connection cost of the AEAD request header (key derivation, auth id, sealing).
    const Key16 cmd = vmess_cmd_key(*parse_uuid("5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10"));
    const std::uint8_t rnd[4] = {1, 2, 3, 4};
    for (auto _ : st) {
        VmessRequest req;
        vmess_randomize(req);
        req.host = "127.0.0.1";
        req.port = 80;
        auto h = vmess_seal_header(cmd, vmess_auth_id(cmd, 1765784000, rnd), vmess_command_header(req));
        benchmark::DoNotOptimize(h.data());
    }
}

}  // namespace

BENCHMARK(SsSeal)->ArgsProduct({{0, 1, 2, 3}, {16384, 65536}});
BENCHMARK(SsOpen)->ArgsProduct({{0, 2, 3}, {16384}});
BENCHMARK(VmessSeal)->ArgsProduct({{3, 4}, {65536}});
BENCHMARK(VmessSessionSetup);
BENCHMARK_MAIN();
