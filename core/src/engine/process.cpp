// PROCESS-NAME lookup: the owner of the client's socket, from /proc on Linux.
#include "engine/engine.hpp"

#ifdef __linux__
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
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
    auto norm = [](asio::ip::address a) {
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
        return a;
    };
    // Unknown local address (a wildcard listener): the client's own address and port, plus our
    // port, still single out its socket.
    const bool any_local = local_ip.is_unspecified();
    auto src = norm(src_ip), local = norm(local_ip);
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
#else
std::string find_process_name(const asio::ip::address &, std::uint16_t, const asio::ip::address &, std::uint16_t) {
    return {};
}
#endif

}  // namespace clash
