// Owner of the client side of an accepted loopback connection, with real sockets.
#include "rules/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#ifdef __linux__
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace clash::rules {
namespace {

using asio::ip::tcp;

#ifdef __linux__

std::string own_executable_path() {
    char buf[4096];
    auto len = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return len > 0 ? std::string(buf, static_cast<std::size_t>(len)) : std::string();
}

std::string name_for(const tcp::endpoint &local, const tcp::endpoint &peer) {
    return find_socket_owner(local, peer).name;
}
std::string name_for(const tcp::endpoint &local, const tcp::endpoint &peer, SocketTable table) {
    return find_socket_owner(local, peer, table).name;
}

struct LoopCase {
    const char *listen;
    const char *connect;
    const char *from = nullptr;  // the client's own address, when not the one it dials
};

TEST(ProcessName, FindsThisProcessAsTheClient) {
    const std::string self_path = own_executable_path();
    ASSERT_FALSE(self_path.empty());
    const std::string self = self_path.substr(self_path.rfind('/') + 1);
    const std::vector<LoopCase> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "127.0.0.1"},  // dual-stack listener: our side sees ::ffff:127.0.0.1
        {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
    };
    asio::io_context io;
    for (const auto &c : cases) {
        error_code ec;
        tcp::acceptor acceptor(io);
        tcp::endpoint at(asio::ip::make_address(c.listen), 0);
        acceptor.open(at.protocol(), ec);
        if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            ADD_FAILURE() << "cannot listen on " << c.listen << ": " << ec.message();
            continue;
        }
        tcp::socket client(io), server(io);
        if (c.from) {
            client.open(tcp::v4());
            client.bind(tcp::endpoint(asio::ip::make_address(c.from), 0));
        }
        client.connect(tcp::endpoint(asio::ip::make_address(c.connect), acceptor.local_endpoint().port()));
        acceptor.accept(server);
        const auto owner = find_socket_owner(server.local_endpoint(), server.remote_endpoint());
        EXPECT_EQ(owner.name, self) << c.listen << " <- " << c.connect << " remote " << server.remote_endpoint();
        EXPECT_EQ(owner.path, self_path);
        for (auto table : {SocketTable::Netlink, SocketTable::ProcNet})
            EXPECT_EQ(name_for(server.local_endpoint(), server.remote_endpoint(), table), self)
                << c.listen << " <- " << c.connect << " table " << static_cast<int>(table);
        // A wildcard listener that did not ask for its own address: our port singles the client out.
        const tcp::endpoint any_local(tcp::endpoint(server.local_endpoint().protocol(), 0).address(),
                                      server.local_endpoint().port());
        EXPECT_EQ(name_for(any_local, server.remote_endpoint()), self) << c.listen << " <- " << c.connect;
        // Swapped ends name the accepting socket: also ours here, so still found.
        EXPECT_EQ(name_for(server.remote_endpoint(), server.local_endpoint()), self);
    }
}

TEST(ProcessName, FindsAnotherProgram) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(acceptor.local_endpoint().port()) + " && exec sleep 30";
    const char *argv[] = {"bash", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "bash", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    tcp::socket server(io);
    acceptor.accept(server);
    // bash opens the socket, then becomes `sleep`; wait (bounded) for the exec to land.
    std::string name;
    for (int i = 0; i < 200 && name != "sleep"; ++i) {
        name = name_for(server.local_endpoint(), server.remote_endpoint(),
                        i % 2 ? SocketTable::ProcNet : SocketTable::Netlink);
        if (name != "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(name, "sleep");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ProcessName, UnknownConnectionsGiveNothing) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    const auto ours = server.local_endpoint(), theirs = server.remote_endpoint();
    const std::vector<std::pair<tcp::endpoint, tcp::endpoint>> cases = {
        {ours, tcp::endpoint(theirs.address(), static_cast<unsigned short>(theirs.port() ^ 1))},
        {tcp::endpoint(ours.address(), static_cast<unsigned short>(ours.port() ^ 1)), theirs},
        {ours, tcp::endpoint(asio::ip::make_address("192.0.2.1"), theirs.port())},
        {tcp::endpoint(asio::ip::make_address("::1"), ours.port()),
         tcp::endpoint(asio::ip::make_address("::1"), theirs.port())},
        {tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(ours.port() ^ 1)), theirs},
    };
    for (const auto &[local, remote] : cases) {
        EXPECT_EQ(name_for(local, remote), "") << local << " " << remote;
        for (auto table : {SocketTable::Netlink, SocketTable::ProcNet})
            EXPECT_EQ(name_for(local, remote, table), "") << local << " " << remote;
    }
}

// Lookups run on the pool's threads and complete on the caller's executor, many at once.
TEST(ProcessName, LookupCompletesOnTheCallersExecutor) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::unique_ptr<tcp::socket>> clients, servers;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<tcp::socket>(io));
        clients.back()->connect(acceptor.local_endpoint());
        servers.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
    }
    const auto path = own_executable_path();
    const auto self = path.substr(path.rfind('/') + 1);
    ProcessLookup lookup;
    const auto io_thread = std::this_thread::get_id();
    int done = 0;
    for (auto &s : servers)
        asio::co_spawn(
            io,
            [&, local = s->local_endpoint(), peer = s->remote_endpoint()]() -> task<void> {
                auto owner = co_await lookup.async_find(local, peer, asio::use_awaitable);
                EXPECT_EQ(owner.name, self);
                EXPECT_EQ(std::this_thread::get_id(), io_thread);
                ++done;
            },
            asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(done, 8);
}

#else

TEST(ProcessName, OtherPlatformsAnswerNothing) {
    tcp::endpoint a(asio::ip::make_address("127.0.0.1"), 1), b(asio::ip::make_address("127.0.0.1"), 2);
    EXPECT_FALSE(find_socket_owner(a, b).found());
}

#endif

}  // namespace
}  // namespace clash::rules
