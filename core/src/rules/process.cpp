// PROCESS-NAME support: the kernel lists every TCP socket in /proc/net/tcp{,6} with its inode; the
// client's socket is the row whose local end is our peer and whose remote end is us. The owner is
// the process holding an fd that links to "socket:[inode]".
#include "rules/process.hpp"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#endif

namespace clash::rules {

#ifdef __linux__
namespace {

using Address = asio::ip::address;

Address unmap(const Address &a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

// "0100007F:1F90" -> 127.0.0.1:8080. The kernel prints each 32-bit word of the address as it sits
// in memory, so copying the parsed words back in native order restores network byte order.
std::optional<std::pair<Address, std::uint16_t>> parse_endpoint(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto addr = s.substr(0, colon);
    auto port = hex32(s.substr(colon + 1));
    if (!port || *port > 0xffff) return std::nullopt;
    if (addr.size() == 8) {
        auto w = hex32(addr);
        if (!w) return std::nullopt;
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &*w, 4);
        return std::make_pair(Address(asio::ip::address_v4(b)), static_cast<std::uint16_t>(*port));
    }
    if (addr.size() == 32) {
        asio::ip::address_v6::bytes_type b;
        for (int i = 0; i < 4; ++i) {
            auto w = hex32(addr.substr(static_cast<std::size_t>(i) * 8, 8));
            if (!w) return std::nullopt;
            std::memcpy(b.data() + i * 4, &*w, 4);
        }
        return std::make_pair(Address(asio::ip::address_v6(b)), static_cast<std::uint16_t>(*port));
    }
    return std::nullopt;
}

// Inode of the socket whose local end is `mine` and remote end is `peer`; 0 when none.
unsigned long find_inode(const char *table, const asio::ip::tcp::endpoint &mine, const asio::ip::tcp::endpoint &peer) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    const Address mine_ip = unmap(mine.address()), peer_ip = unmap(peer.address());
    while (std::getline(in, line)) {
        // sl local rem st queues timer retr uid timeout inode ...
        std::array<std::string_view, 10> f{};
        std::string_view rest = line;
        std::size_t n = 0;
        while (n < f.size()) {
            auto start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            auto end = rest.find(' ');
            f[n++] = rest.substr(0, end);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        if (n < f.size()) continue;
        auto local = parse_endpoint(f[1]);
        auto remote = parse_endpoint(f[2]);
        if (!local || !remote) continue;
        if (local->second != mine.port() || remote->second != peer.port()) continue;
        if (unmap(local->first) != mine_ip || unmap(remote->first) != peer_ip) continue;
        unsigned long inode = 0;
        if (std::sscanf(std::string(f[9]).c_str(), "%lu", &inode) == 1 && inode != 0) return inode;
    }
    return 0;
}

bool holds_socket(const char *pid, const std::string &target) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR *dir = opendir(path);
    if (!dir) return false;
    bool found = false;
    char link[64];
    while (!found) {
        dirent *e = readdir(dir);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        ssize_t len = readlinkat(dirfd(dir), e->d_name, link, sizeof link - 1);
        if (len <= 0) continue;
        found = target.size() == static_cast<std::size_t>(len) && std::memcmp(link, target.data(), target.size()) == 0;
    }
    closedir(dir);
    return found;
}

std::string name_of(const char *pid) {
    char path[64];
    char exe[4096];
    std::snprintf(path, sizeof path, "/proc/%s/exe", pid);
    ssize_t len = readlink(path, exe, sizeof exe - 1);
    if (len > 0) {
        std::string_view p(exe, static_cast<std::size_t>(len));
        constexpr std::string_view deleted = " (deleted)";
        if (p.size() > deleted.size() && p.substr(p.size() - deleted.size()) == deleted)
            p.remove_suffix(deleted.size());
        auto slash = p.rfind('/');
        if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
        if (!p.empty()) return std::string(p);
    }
    // Other users' processes hide their exe link but not their short name.
    std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
    std::ifstream in(path);
    std::string comm;
    std::getline(in, comm);
    return comm;
}

}  // namespace

std::string process_name_for_socket(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote) {
    // The client's socket: its local end is our remote one.
    unsigned long inode = find_inode("/proc/net/tcp", remote, local);
    if (inode == 0) inode = find_inode("/proc/net/tcp6", remote, local);
    if (inode == 0) return {};
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = opendir("/proc");
    if (!proc) return {};
    std::string name;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (holds_socket(e->d_name, target)) {
            name = name_of(e->d_name);
            break;
        }
    }
    closedir(proc);
    return name;
}

#else

std::string process_name_for_socket(const asio::ip::tcp::endpoint &, const asio::ip::tcp::endpoint &) { return {}; }

#endif

}  // namespace clash::rules
