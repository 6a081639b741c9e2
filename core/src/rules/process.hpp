#pragma once
// Which local program owns the client side of an accepted TCP connection, for PROCESS-NAME rules.
//
// Linux: the client socket's inode from one sock_diag netlink query (/proc/net/tcp{,6} when
// netlink cannot answer), then the process holding an fd on that inode (a scan of /proc/*/fd).
// Windows: the owner pid from the TCP owner tables, then that process's image path. Elsewhere
// nothing is found. Every step blocks, so the engine runs lookups on a ProcessLookup.

#include "net/asio.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace clash::rules {

struct ProcessOwner {
    std::string name;  // executable file name ("curl"), or the kernel's short name when the path is hidden
    std::string path;  // full executable path; "" when the owner hides it
    bool found() const { return !name.empty(); }
};

// `local` and `peer` are the accepted socket's own endpoints (our listener side, and the client).
// An unspecified `local` address (a wildcard listener that did not ask the kernel) matches any of
// our addresses on that port. Blocks: a few ms, tens of ms when some process holds tens of
// thousands of sockets. An empty owner: the client is not on this machine or not visible to us.
ProcessOwner find_socket_owner(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &peer);

#ifdef __linux__
// Where the client's socket is looked up; the two-argument form tries netlink, then /proc.
enum class SocketTable { Netlink, ProcNet };
ProcessOwner find_socket_owner(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &peer,
                               SocketTable table);
#endif

#ifdef _WIN32
// The two steps of the Windows lookup: the owner of the client's row in the TCP table (nullopt:
// no such row; wine reports 0 for every row), and a process's full image path.
std::optional<std::uint32_t> tcp_owner_pid(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &peer);
std::string process_image_path(std::uint32_t pid);
#endif

// Runs lookups on threads of its own and hands the owner back on the caller's executor, so the
// I/O threads never wait on /proc or the TCP tables.
class ProcessLookup {
public:
    explicit ProcessLookup(std::size_t threads = 2) : pool_(threads) {}
    ~ProcessLookup() { stop(); }
    ProcessLookup(const ProcessLookup &) = delete;
    ProcessLookup &operator=(const ProcessLookup &) = delete;

    // Waits for running lookups; later completions are dropped.
    void stop() {
        pool_.stop();
        pool_.join();
    }

    // Completion signature void(ProcessOwner), run on the token's associated executor.
    template <class Token>
    auto async_find(asio::ip::tcp::endpoint local, asio::ip::tcp::endpoint peer, Token &&token) {
        return asio::async_initiate<Token, void(ProcessOwner)>(
            [this, local, peer](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool_, [local, peer, handler = std::move(handler), work = std::move(work)]() mutable {
                    auto owner = find_socket_owner(local, peer);
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), owner = std::move(owner),
                                    work = std::move(work)]() mutable { std::move(handler)(std::move(owner)); });
                });
            },
            token);
    }

private:
    asio::thread_pool pool_;
};

}  // namespace clash::rules
