// PROCESS-NAME lookup: the owner of the client's socket, from /proc on Linux and the TCP owner
// tables on Windows.
#include "engine/engine.hpp"
#include "net/ip_literal.hpp"

#ifdef __linux__
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#elif defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>
#endif

namespace clash {

#ifdef __linux__
namespace {

// /proc/net/tcp{,6} hex form of an address:port as the kernel prints it.
std::string proc_hex(const asio::ip::address &ip, std::uint16_t port) {
    char buf[64];
    std::string out;
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
        out = buf;
    } else {
        auto b = ip.to_v6().to_bytes();
        for (int w = 0; w < 4; ++w) {
            std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[w * 4 + 3], b[w * 4 + 2], b[w * 4 + 1], b[w * 4]);
            out += buf;
        }
    }
    std::snprintf(buf, sizeof buf, ":%04X", port);
    return out + buf;
}

// `remote` as ":PORT" matches any address on that port.
std::string find_inode(const std::string &table, const std::string &local, const std::string &remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    const bool any_addr = !remote.empty() && remote.front() == ':';
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, l, r, st, q, tm, retr, uid, timeout, inode;
        ls >> sl >> l >> r >> st >> q >> tm >> retr >> uid >> timeout >> inode;
        if (l != local) continue;
        if (any_addr ? r.size() > remote.size() && r.compare(r.size() - remote.size(), remote.size(), remote) == 0
                     : r == remote)
            return inode;
    }
    return {};
}

std::string port_hex(std::uint16_t port) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%04X", port);
    return buf;
}

}  // namespace

std::string find_process_name(const asio::ip::address &src_ip, std::uint16_t src_port,
                              const asio::ip::address &local_ip, std::uint16_t local_port) {
    if (src_ip.is_unspecified()) return {};
    // Unknown local address (a wildcard listener): the client's own address and port, plus our
    // port, still single out its socket.
    const bool any_local = local_ip.is_unspecified();
    auto src = net::unmapped(src_ip), local = net::unmapped(local_ip);
    std::string inode = find_inode(src.is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6", proc_hex(src, src_port),
                                   any_local ? port_hex(local_port) : proc_hex(local, local_port));
    if (inode.empty() && src.is_v4()) {
        // A dual-stack listener sees v4 clients on tcp6 as v4-mapped.
        auto m6 = asio::ip::make_address_v6(asio::ip::v4_mapped, src.to_v4());
        auto l6 = local.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, local.to_v4()) : local.to_v6();
        inode = find_inode("/proc/net/tcp6", proc_hex(m6, src_port), any_local ? port_hex(local_port) : proc_hex(l6, local_port));
    }
    if (inode.empty() || inode == "0") return {};
    std::string target = "socket:[" + inode + "]";
    DIR *proc = opendir("/proc");
    if (!proc) return {};
    std::string found;
    while (auto *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        while (auto *f = readdir(fds)) {
            char link[128];
            auto path = fd_dir + "/" + f->d_name;
            auto n = readlink(path.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = 0;
            if (target == link) {
                char exe[4096];
                auto m = readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), exe, sizeof exe - 1);
                if (m > 0) {
                    exe[m] = 0;
                    found = std::string(exe);
                    found = found.substr(found.rfind('/') + 1);
                } else {
                    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
                    std::getline(comm, found);
                }
                break;
            }
        }
        closedir(fds);
        if (!found.empty()) break;
    }
    closedir(proc);
    return found;
}
#elif defined(_WIN32)
std::string process_image_name(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return {};
    std::wstring path(32768, L'\0');
    DWORD len = static_cast<DWORD>(path.size());
    const bool ok = QueryFullProcessImageNameW(h, 0, path.data(), &len);
    CloseHandle(h);
    if (!ok) return {};
    path.resize(len);
    auto slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) path.erase(0, slash + 1);
    int n = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// The owner table of one address family, grown until it fits.
template <class Table>
std::vector<unsigned char> tcp_table(ULONG family) {
    std::vector<unsigned char> buf(16 * 1024);
    for (int i = 0; i < 4; ++i) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        buf.resize(size + 4096);
    }
    return {};
}

}  // namespace

// The client's row: its local end is the client's address and port, its remote end our listener.
std::optional<std::uint32_t> tcp_owner_pid(const asio::ip::address &src_ip, std::uint16_t src_port,
                                           const asio::ip::address &local_ip, std::uint16_t local_port) {
    if (src_ip.is_unspecified()) return std::nullopt;
    const auto src = net::unmapped(src_ip), local = net::unmapped(local_ip);
    const bool any_local = local.is_unspecified();
    const auto nport = [](std::uint16_t p) { return static_cast<DWORD>(htons(p)); };
    std::optional<std::uint32_t> pid;
    if (src.is_v4()) {
        auto buf = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
        if (buf.empty()) return std::nullopt;
        const auto *t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buf.data());
        const auto want_src = src.to_v4().to_bytes();
        for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i) {
            const auto &r = t->table[i];
            if ((r.dwLocalPort & 0xffff) != nport(src_port) || (r.dwRemotePort & 0xffff) != nport(local_port)) continue;
            if (std::memcmp(&r.dwLocalAddr, want_src.data(), 4) != 0) continue;
            if (!any_local && local.is_v4() && std::memcmp(&r.dwRemoteAddr, local.to_v4().to_bytes().data(), 4) != 0)
                continue;
            pid = r.dwOwningPid;
        }
    } else {
        auto buf = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
        if (buf.empty()) return std::nullopt;
        const auto *t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buf.data());
        const auto want_src = src.to_v6().to_bytes();
        for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i) {
            const auto &r = t->table[i];
            if ((r.dwLocalPort & 0xffff) != nport(src_port) || (r.dwRemotePort & 0xffff) != nport(local_port)) continue;
            if (std::memcmp(r.ucLocalAddr, want_src.data(), 16) != 0) continue;
            if (!any_local && local.is_v6() && std::memcmp(r.ucRemoteAddr, local.to_v6().to_bytes().data(), 16) != 0)
                continue;
            pid = r.dwOwningPid;
        }
    }
    return pid;
}

std::string find_process_name(const asio::ip::address &src_ip, std::uint16_t src_port,
                              const asio::ip::address &local_ip, std::uint16_t local_port) {
    auto pid = tcp_owner_pid(src_ip, src_port, local_ip, local_port);
    return pid && *pid ? process_image_name(*pid) : std::string();
}
#else
std::string find_process_name(const asio::ip::address &, std::uint16_t, const asio::ip::address &, std::uint16_t) {
    return {};
}
#endif

}  // namespace clash
