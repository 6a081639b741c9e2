#pragma once
// Paths cross the C interface and the profile as UTF-8. std::filesystem reads a narrow string in
// the ANSI code page on Windows, so every path is built and printed through these.

#include <filesystem>
#include <string>
#include <string_view>

namespace clash {

inline std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
}

inline std::string path_utf8(const std::filesystem::path &p) {
    auto u = p.u8string();
    return std::string(reinterpret_cast<const char *>(u.data()), u.size());
}

}  // namespace clash
