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

std::string own_executable_name() {
    char buf[4096];
    auto len = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(len));
    return path.substr(path.rfind('/') + 1);
}

struct LoopCase {
    const char *listen;
    const char *connect;
};

TEST(ProcessName, FindsThisProcessAsTheClient) {
    const std::string self = own_executable_name();
    ASSERT_FALSE(self.empty());
    const std::vector<LoopCase> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "127.0.0.1"},  // dual-stack listener: our side sees ::ffff:127.0.0.1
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
        client.connect(tcp::endpoint(asio::ip::make_address(c.connect), acceptor.local_endpoint().port()));
        acceptor.accept(server);
        EXPECT_EQ(process_name_for_socket(server.local_endpoint(), server.remote_endpoint()), self)
            << c.listen << " <- " << c.connect << " remote " << server.remote_endpoint();
        for (auto table : {SocketTable::Netlink, SocketTable::ProcNet})
            EXPECT_EQ(process_name_for_socket(server.local_endpoint(), server.remote_endpoint(), table), self)
                << c.listen << " <- " << c.connect << " table " << static_cast<int>(table);
        // Swapped ends name the accepting socket: also ours here, so still found.
        EXPECT_EQ(process_name_for_socket(server.remote_endpoint(), server.local_endpoint()), self);
    }
}

TEST(ProcessName, FindsAnotherProgram) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(acceptor.local_endpoint().port()) +
                               " && exec sleep 30";
    const char *argv[] = {"bash", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "bash", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    tcp::socket server(io);
    acceptor.accept(server);
    // bash opens the socket, then becomes `sleep`; wait (bounded) for the exec to land.
    std::string name;
    for (int i = 0; i < 200 && name != "sleep"; ++i) {
        name = process_name_for_socket(server.local_endpoint(), server.remote_endpoint(),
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
        {tcp::endpoint(asio::ip::make_address("::1"), ours.port()), tcp::endpoint(asio::ip::make_address("::1"), theirs.port())},
    };
    for (const auto &[local, remote] : cases) {
        EXPECT_EQ(process_name_for_socket(local, remote), "") << local << " " << remote;
        for (auto table : {SocketTable::Netlink, SocketTable::ProcNet})
            EXPECT_EQ(process_name_for_socket(local, remote, table), "") << local << " " << remote;
    }
}

#else

TEST(ProcessName, OtherPlatformsAnswerNothing) {
    tcp::endpoint a(asio::ip::make_address("127.0.0.1"), 1), b(asio::ip::make_address("127.0.0.1"), 2);
    EXPECT_EQ(process_name_for_socket(a, b), "");
}

#endif

}  // namespace
}  // namespace clash::rules
