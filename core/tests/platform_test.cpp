// What differs between Linux and Windows, checked the same way on both: UTF-8 paths through the
// profile loader, the system trust store, and the owner of a loopback connection.
#include "engine/profile.hpp"
#include "net/upath.hpp"
#include "proto/trust_store.hpp"
#include "rules/process.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace clash {
namespace {

namespace fs = std::filesystem;

// "家目录-ü": a home folder name outside every ANSI code page but UTF-8.
const std::string kHomeName = "\xe5\xae\xb6\xe7\x9b\xae\xe5\xbd\x95-\xc3\xbc";

TEST(Platform, ProfileAndRuleSetUnderNonAsciiHome) {
    const auto home =
        fs::temp_directory_path() /
        u8path(kHomeName + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(home / "rules");
    std::ofstream(home / "rules" / u8path("\xe8\xa7\x84\xe5\x88\x99.yaml")) << "payload:\n  - '.example.org'\n";
    std::ofstream(home / "config.yaml")
        << "mixed-port: 0\n"
           "rule-providers:\n"
           "  mine: {type: file, behavior: domain, path: rules/\xe8\xa7\x84\xe5\x88\x99.yaml}\n"
           "rules:\n"
           "  - RULE-SET,mine,REJECT\n"
           "  - MATCH,DIRECT\n";
    const std::string home_utf8 = path_utf8(home);
    std::shared_ptr<Profile> p;
    ASSERT_NO_THROW(p = load_profile_file(path_utf8(home / "config.yaml"), home_utf8, nullptr));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->provider_sets.count("mine"), 1u);
    EXPECT_EQ(path_in_home(home_utf8, "rules/x.yaml"), path_utf8(fs::weakly_canonical(home / "rules" / "x.yaml")));
    EXPECT_THROW(path_in_home(home_utf8, "../elsewhere.yaml"), ConfigError);
    fs::remove_all(home);
}

TEST(Platform, SystemTrustStoreLoads) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    int from_windows = -1;
    EXPECT_NO_THROW(from_windows = proto::load_trust_store(ctx));
#ifdef _WIN32
    EXPECT_GT(from_windows, 0);  // the ROOT store is never empty
#else
    EXPECT_EQ(from_windows, 0);
#endif
    SSL_CTX_free(ctx);
}

std::string own_program_name() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    auto name = path_utf8(fs::path(std::wstring(buf, n)).filename());
#else
    auto name = path_utf8(fs::read_symlink("/proc/self/exe").filename());
#endif
    return name;
}

#ifdef _WIN32
// Wine fills the TCP tables from the host's sockets but reports every owner as pid 0.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#endif

TEST(Platform, ProcessNameOfLoopbackClient) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    const auto peer = server.remote_endpoint(), local = server.local_endpoint();
    const asio::ip::tcp::endpoint any_local(asio::ip::address_v4::any(), local.port());
#ifdef _WIN32
    // Each step on its own, so the table lookup is checked under wine as well.
    const auto pid = rules::tcp_owner_pid(local, peer);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, under_wine() ? 0u : GetCurrentProcessId());
    EXPECT_TRUE(rules::tcp_owner_pid(any_local, peer).has_value());
    EXPECT_FALSE(rules::tcp_owner_pid(local, {peer.address(), 1}).has_value());
    EXPECT_EQ(path_utf8(u8path(rules::process_image_path(GetCurrentProcessId())).filename()), own_program_name());
    if (under_wine()) return;
#endif
    const auto owner = rules::find_socket_owner(local, peer);
    EXPECT_EQ(owner.name, own_program_name());
    EXPECT_EQ(path_utf8(u8path(owner.path).filename()), own_program_name());
    EXPECT_EQ(rules::find_socket_owner(any_local, peer).name, own_program_name());
    // A port no socket uses.
    EXPECT_FALSE(rules::find_socket_owner(local, {peer.address(), 1}).found());
}

}  // namespace
}  // namespace clash
