// DNS answers as upstream servers send them (UDP payloads, TCP frames, DoH bodies), and the head
// of a DoH reply.
#include "dns/cache.hpp"
#include "dns/transport.hpp"
#include "dns/wire.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace clash::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    try {
        Message m = parse_message(data, size);
        for (auto *sec : {&m.answers, &m.authority, &m.additional})
            for (auto &r : *sec) {
                if (r.type == kA && r.raw.size() != 4) std::abort();
                if (r.type == kAAAA && r.raw.size() != 16) std::abort();
                if (r.ttl > 0x7FFFFFFF) std::abort();
            }
        for (auto &q : m.questions)
            if (q.name.size() > 255 * 4) std::abort();  // each wire byte is at most "\DDD"
        (void)Cache::cache_ttl(m);
    } catch (const WireError &) {}
    try {
        (void)parse_http_head(std::string_view(reinterpret_cast<const char *>(data), size));
    } catch (const WireError &) {}
    return 0;
}
