// Owner of a client socket. On Linux the costly part is the fd scan; sock_diag keeps the inode
// lookup to one exact query, where /proc/net/tcp{,6} prints every socket of the host (about 50 ms
// for 25 000 sockets).
#include "rules/process.hpp"

#include "net/ip_literal.hpp"

#ifdef __linux__
#include <dirent.h>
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
#include <string_view>
#elif defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>
#endif

namespace clash::rules {

namespace {

using asio::ip::address;
using asio::ip::tcp;

using net::unmapped;

[[maybe_unused]] ProcessOwner owner_from_path(std::string path) {
    ProcessOwner o;
    auto slash = path.find_last_of("/\\");
    o.name = slash == std::string::npos ? path : path.substr(slash + 1);
    o.path = std::move(path);
    return o;
}

}  // namespace

#ifdef __linux__
namespace {

std::optional<std::uint32_t> hex32(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

// "0100007F:1F90" -> 127.0.0.1:8080. The kernel prints each 32-bit word of the address as it sits
// in memory, so copying the parsed words back in native order restores network byte order.
std::optional<tcp::endpoint> parse_endpoint(std::string_view s) {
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
        return tcp::endpoint(unmapped(asio::ip::address_v4(b)), static_cast<std::uint16_t>(*port));
    }
    if (addr.size() == 32) {
        asio::ip::address_v6::bytes_type b;
        for (int i = 0; i < 4; ++i) {
            auto w = hex32(addr.substr(static_cast<std::size_t>(i) * 8, 8));
            if (!w) return std::nullopt;
            std::memcpy(b.data() + i * 4, &*w, 4);
        }
        return tcp::endpoint(unmapped(asio::ip::address_v6(b)), static_cast<std::uint16_t>(*port));
    }
    return std::nullopt;
}

// Inode of the socket whose local end is `mine` and remote end `theirs` (any address on its port
// when that address is unspecified); 0 when none. Addresses come unmapped.
unsigned long table_inode(const char *table, const tcp::endpoint &mine, const tcp::endpoint &theirs) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    const bool any_theirs = theirs.address().is_unspecified();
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
        if (!local || !remote || *local != mine || remote->port() != theirs.port()) continue;
        if (!any_theirs && remote->address() != theirs.address()) continue;
        unsigned long inode = 0;
        if (std::sscanf(std::string(f[9]).c_str(), "%lu", &inode) == 1 && inode != 0) return inode;
    }
    return 0;
}

unsigned long proc_net_inode(const tcp::endpoint &client, const tcp::endpoint &us) {
    unsigned long found = table_inode("/proc/net/tcp", client, us);
    return found != 0 ? found : table_inode("/proc/net/tcp6", client, us);
}

// The one TCP socket with local end `mine` and remote end `theirs`: its inode, 0 when there is
// none, nullopt when sock_diag cannot answer.
std::optional<unsigned long> diag_inode(const tcp::endpoint &mine, const tcp::endpoint &theirs, bool as_v6) {
    const address mine_ip = mine.address(), theirs_ip = theirs.address();
    if (!as_v6 && (!mine_ip.is_v4() || !theirs_ip.is_v4())) return 0ul;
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
    msg.req.id.idiag_dport = htons(theirs.port());
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto put = [as_v6](__be32 *dst, const address &a) {
        if (as_v6) {
            auto b = (a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6()).to_bytes();
            std::memcpy(dst, b.data(), 16);
        } else {
            auto b = a.to_v4().to_bytes();
            std::memcpy(dst, b.data(), 4);
        }
    };
    put(msg.req.id.idiag_src, mine_ip);
    put(msg.req.id.idiag_dst, theirs_ip);

    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    timeval tv{0, 200000};  // the kernel answers at once; never hang a lookup thread on it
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

std::optional<unsigned long> netlink_inode(const tcp::endpoint &client, const tcp::endpoint &us) {
    std::optional<unsigned long> inode;
    if (client.address().is_v4() && us.address().is_v4()) inode = diag_inode(client, us, false);
    if (!inode || *inode == 0) {
        auto v6 = diag_inode(client, us, true);  // a v6 socket may hold v4-mapped ends
        if (v6 && (*v6 != 0 || !inode)) inode = v6;
    }
    return inode;
}

bool holds_socket(const char *pid, std::string_view target) {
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
        ssize_t len = readlinkat(dirfd(dir), e->d_name, link, sizeof link);
        found = len > 0 && std::string_view(link, static_cast<std::size_t>(len)) == target;
    }
    closedir(dir);
    return found;
}

ProcessOwner owner_of_pid(const char *pid) {
    char path[64];
    char exe[4096];
    std::snprintf(path, sizeof path, "/proc/%s/exe", pid);
    ssize_t len = readlink(path, exe, sizeof exe);
    if (len > 0 && len < static_cast<ssize_t>(sizeof exe)) {
        std::string p(exe, static_cast<std::size_t>(len));
        constexpr std::string_view deleted = " (deleted)";
        if (p.size() > deleted.size() && std::string_view(p).substr(p.size() - deleted.size()) == deleted)
            p.resize(p.size() - deleted.size());
        auto o = owner_from_path(std::move(p));
        if (!o.name.empty()) return o;
    }
    // Other users' processes hide their exe link but not their short name.
    std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
    std::ifstream in(path);
    ProcessOwner o;
    std::getline(in, o.name);
    return o;
}

// The holder of "socket:[inode]". This process is read last: on a busy proxy it holds most of
// the host's sockets, and its clients are mostly other programs.
ProcessOwner owner_of_inode(unsigned long inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    const std::string self = std::to_string(::getpid());
    DIR *proc = opendir("/proc");
    if (!proc) return {};
    ProcessOwner owner;
    bool found = false;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name) continue;
        if (holds_socket(e->d_name, target)) {
            owner = owner_of_pid(e->d_name);
            found = true;
            break;
        }
    }
    closedir(proc);
    if (!found && holds_socket(self.c_str(), target)) owner = owner_of_pid(self.c_str());
    return owner;
}

// The client's socket: its local end is our peer, its remote end is us.
ProcessOwner lookup(const tcp::endpoint &local, const tcp::endpoint &peer, std::optional<SocketTable> table) {
    const tcp::endpoint client(unmapped(peer.address()), peer.port()), us(unmapped(local.address()), local.port());
    if (client.address().is_unspecified()) return {};
    // 0 = no such socket; unknown until one source answers.
    unsigned long found = 0;
    bool known = false;
    if (table != SocketTable::ProcNet) {
        // netlink asks for one exact 4-tuple; without our address, the client's own is the
        // usual one (a loopback client dialling the address it comes from).
        const auto nl =
            netlink_inode(client, us.address().is_unspecified() ? tcp::endpoint(client.address(), us.port()) : us);
        if (nl && !(*nl == 0 && us.address().is_unspecified())) {
            found = *nl;
            known = true;
        } else if (table) {
            known = true;
        }
    }
    if (!known) found = proc_net_inode(client, us);
    return found == 0 ? ProcessOwner{} : owner_of_inode(found);
}

}  // namespace

ProcessOwner find_socket_owner(const tcp::endpoint &local, const tcp::endpoint &peer) {
    return lookup(local, peer, std::nullopt);
}

ProcessOwner find_socket_owner(const tcp::endpoint &local, const tcp::endpoint &peer, SocketTable table) {
    return lookup(local, peer, table);
}

#elif defined(_WIN32)

std::string process_image_path(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return {};
    std::wstring path(32768, L'\0');
    DWORD len = static_cast<DWORD>(path.size());
    const bool ok = QueryFullProcessImageNameW(h, 0, path.data(), &len);
    CloseHandle(h);
    if (!ok) return {};
    path.resize(len);
    int n = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// The owner table of one address family, grown until it fits. It may grow again between the size
// asked and the fill on a busy machine, so each retry leaves a quarter more room.
std::vector<unsigned char> tcp_table(ULONG family) {
    std::vector<unsigned char> buf(16 * 1024);
    for (int i = 0; i < 8; ++i) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        buf.resize(size + size / 4 + 4096);
    }
    return {};
}

}  // namespace

// The client's row: its local end is the client's address and port, its remote end our listener.
std::optional<std::uint32_t> tcp_owner_pid(const tcp::endpoint &local_ep, const tcp::endpoint &peer) {
    const auto src = unmapped(peer.address()), local = unmapped(local_ep.address());
    if (src.is_unspecified()) return std::nullopt;
    const bool any_local = local.is_unspecified();
    const auto nport = [](std::uint16_t p) { return static_cast<DWORD>(htons(p)); };
    std::optional<std::uint32_t> pid;
    if (src.is_v4()) {
        auto buf = tcp_table(AF_INET);
        if (buf.empty()) return std::nullopt;
        const auto *t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buf.data());
        const auto want_src = src.to_v4().to_bytes();
        for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i) {
            const auto &r = t->table[i];
            if ((r.dwLocalPort & 0xffff) != nport(peer.port()) || (r.dwRemotePort & 0xffff) != nport(local_ep.port()))
                continue;
            if (std::memcmp(&r.dwLocalAddr, want_src.data(), 4) != 0) continue;
            if (!any_local && local.is_v4() && std::memcmp(&r.dwRemoteAddr, local.to_v4().to_bytes().data(), 4) != 0)
                continue;
            pid = r.dwOwningPid;
        }
    } else {
        auto buf = tcp_table(AF_INET6);
        if (buf.empty()) return std::nullopt;
        const auto *t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buf.data());
        const auto want_src = src.to_v6().to_bytes();
        for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i) {
            const auto &r = t->table[i];
            if ((r.dwLocalPort & 0xffff) != nport(peer.port()) || (r.dwRemotePort & 0xffff) != nport(local_ep.port()))
                continue;
            if (std::memcmp(r.ucLocalAddr, want_src.data(), 16) != 0) continue;
            if (!any_local && local.is_v6() && std::memcmp(r.ucRemoteAddr, local.to_v6().to_bytes().data(), 16) != 0)
                continue;
            pid = r.dwOwningPid;
        }
    }
    return pid;
}

ProcessOwner find_socket_owner(const tcp::endpoint &local, const tcp::endpoint &peer) {
    auto pid = tcp_owner_pid(local, peer);
    if (!pid || *pid == 0) return {};
    auto path = process_image_path(*pid);
    return path.empty() ? ProcessOwner{} : owner_from_path(std::move(path));
}

#else

ProcessOwner find_socket_owner(const tcp::endpoint &, const tcp::endpoint &) { return {}; }

#endif

}  // namespace clash::rules
