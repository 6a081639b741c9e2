#pragma once
// JSON text for the controller and the exports. Names, domains and log lines may carry bytes that
// are not UTF-8 (a SOCKS client chooses its domain); they become U+FFFD instead of failing the reply.

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace clash {

inline std::string json_text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// UTC, to the second, as the controller's "time", "start" and "updatedAt" fields carry it.
inline std::string iso_time(std::chrono::system_clock::time_point t) {
    auto tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace clash

namespace clash {

// Offset of the first byte that does not belong to well-formed UTF-8 (no overlongs, surrogates or
// code points past U+10FFFF); npos when the whole text is well-formed.
inline std::size_t utf8_error_at(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) n = 1;
        else if (c >= 0xe0 && c <= 0xef) n = 2, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        else if (c >= 0xf0 && c <= 0xf4) n = 3, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        else return i;
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return i;
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return i;
        }
        i += n + 1;
    }
    return std::string_view::npos;
}

}  // namespace clash
