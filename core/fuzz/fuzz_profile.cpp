// Profile loader: any text either loads or fails with a ConfigError, nothing else.
#include "engine/profile.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static auto history = std::make_shared<clash::DelayHistory>();
    try {
        auto p = clash::parse_profile(std::string_view(reinterpret_cast<const char *>(data), size), "/nonexistent-home",
                                      history);
        if (!p->by_name.count("GLOBAL") || !p->by_name.count("DIRECT")) __builtin_trap();
    } catch (const clash::ConfigError &) {}
    return 0;
}
