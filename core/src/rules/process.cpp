// PROCESS-NAME support: find the inode of the client's socket (its local end is our peer, its remote
// end is us), then the process holding an fd that links to "socket:[inode]". The inode comes from a
// sock_diag netlink query for that one 4-tuple; /proc/net/tcp{,6} is the fallback, and a slow one on
// a busy host (the kernel prints every socket: about 50 ms for 25 000 sockets).
#include "rules/process.hpp"

#include "net/ip_literal.hpp"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

using net::unmapped;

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
    const Address mine_ip = unmapped(mine.address()), peer_ip = unmapped(peer.address());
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
        if (unmapped(local->first) != mine_ip || unmapped(remote->first) != peer_ip) continue;
        unsigned long inode = 0;
        if (std::sscanf(std::string(f[9]).c_str(), "%lu", &inode) == 1 && inode != 0) return inode;
    }
    return 0;
}

// Asks the kernel for the one TCP socket with local end `mine` and remote end `peer`: its inode, 0
// when there is none, nullopt when sock_diag cannot answer (then /proc is read instead).
std::optional<unsigned long> diag_inode(const asio::ip::tcp::endpoint &mine, const asio::ip::tcp::endpoint &peer, bool as_v6) {
    const Address mine_ip = mine.address(), peer_ip = peer.address();
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = as_v6 ? AF_INET6 : AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(mine.port());
    msg.req.id.idiag_dport = htons(peer.port());
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto put = [as_v6](__be32 *dst, const Address &a) {
        if (as_v6) {
            auto b = (a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6()).to_bytes();
            std::memcpy(dst, b.data(), 16);
        } else {
            auto b = a.to_v4().to_bytes();
            std::memcpy(dst, b.data(), 4);
        }
    };
    if (!as_v6 && (!mine_ip.is_v4() || !peer_ip.is_v4())) return 0ul;
    put(msg.req.id.idiag_src, mine_ip);
    put(msg.req.id.idiag_dst, peer_ip);

    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    timeval tv{0, 200000};  // the kernel answers at once; never hang a caller on it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned long> inode;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t len = ::recv(fd, buf, sizeof buf, 0);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); len > 0 && NLMSG_OK(h, static_cast<unsigned>(len));
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *err = static_cast<nlmsgerr *>(NLMSG_DATA(h));
                if (err->error == -ENOENT) inode = 0ul;  // a clear "no such socket"
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
            inode = static_cast<inet_diag_msg *>(NLMSG_DATA(h))->idiag_inode;
            break;
        }
    }
    ::close(fd);
    return inode;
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

namespace {

std::string owner_of(unsigned long inode) {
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

std::optional<unsigned long> netlink_inode(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote) {
    // The client's socket: its local end is our remote one.
    const asio::ip::tcp::endpoint client(unmapped(remote.address()), remote.port()), us(unmapped(local.address()), local.port());
    std::optional<unsigned long> inode;
    if (client.address().is_v4() && us.address().is_v4()) inode = diag_inode(client, us, false);
    if (!inode || *inode == 0) {
        auto v6 = diag_inode(client, us, true);  // a v6 socket may hold v4-mapped ends
        if (v6 && (*v6 != 0 || !inode)) inode = v6;
    }
    return inode;
}

unsigned long proc_net_inode(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote) {
    unsigned long found = find_inode("/proc/net/tcp", remote, local);
    return found != 0 ? found : find_inode("/proc/net/tcp6", remote, local);
}

}  // namespace

std::string process_name_for_socket(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote) {
    auto inode = netlink_inode(local, remote);
    if (!inode) inode = proc_net_inode(local, remote);
    return *inode == 0 ? std::string() : owner_of(*inode);
}

std::string process_name_for_socket(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote,
                                    SocketTable table) {
    unsigned long inode = 0;
    if (table == SocketTable::Netlink) inode = netlink_inode(local, remote).value_or(0);
    else inode = proc_net_inode(local, remote);
    return inode == 0 ? std::string() : owner_of(inode);
}

#else

std::string process_name_for_socket(const asio::ip::tcp::endpoint &, const asio::ip::tcp::endpoint &) { return {}; }
std::string process_name_for_socket(const asio::ip::tcp::endpoint &, const asio::ip::tcp::endpoint &, SocketTable) {
    return {};
}

#endif

}  // namespace clash::rules
