#pragma once
// Test helpers for protocol interop: temp dirs, child processes (real peer servers) started and
// stopped by PID, free loopback ports, a local HTTP origin, and an io_context on its own thread.

#include "net/stream.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace pm_test {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using clash::task;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pm-proto-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return (path / name).string(); }
    void write(const std::string &name, const std::string &text) const { std::ofstream(file(name)) << text; }
};

// A v2ray server's config with one inbound of `protocol` ("vmess", "vless") on 127.0.0.1 for one
// client id, over `network` as a profile names it ("tcp", "ws", "http" for the HTTP/1.1 header on
// tcp, "h2"), and with `dir`'s cert.pem and key.pem when `tls`. The server checks the WebSocket
// path (and Host, when one is given) and the header's paths against its own.
struct V2rayInbound {
    std::string protocol, id;
    std::uint16_t port = 0;
    std::string network = "tcp";
    bool tls = false;
    std::string ws_path = "/", ws_host;
    std::string http_paths = R"(["/"])";  // a JSON list
};
inline std::string v2ray_config(const TempDir &dir, const V2rayInbound &in) {
    std::string stream;
    if (in.network == "http")
        stream = R"("network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": )" +
                 in.http_paths + "}}}";
    else if (in.network == "h2")
        stream = R"("network": "http", "httpSettings": {"path": "/h2", "host": ["cdn.proto.test"]})";
    else stream = R"("network": ")" + in.network + "\"";
    if (in.network == "ws") {
        stream += R"(, "wsSettings": {"path": ")" + in.ws_path + "\"";
        if (!in.ws_host.empty()) stream += R"(, "headers": {"Host": ")" + in.ws_host + "\"}";
        stream += "}";
    }
    if (in.tls)
        stream += R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                  dir.file("cert.pem") + R"(", "keyFile": ")" + dir.file("key.pem") + R"("}]})";
    const std::string clients = in.protocol == "vmess"
                                    ? R"({"clients": [{"id": ")" + in.id + R"(", "alterId": 0}]})"
                                    : R"({"clients": [{"id": ")" + in.id + R"("}], "decryption": "none"})";
    return R"({"log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
           std::to_string(in.port) + R"(, "protocol": ")" + in.protocol + R"(", "settings": )" + clients +
           R"(, "streamSettings": {)" + stream + R"(}}],
  "outbounds": [{"protocol": "freedom", "settings": {}}]})";
}

inline std::string find_binary(const std::string &name) {
    for (const char *dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// A child process we started; stopped by its PID only.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &log,
          const std::vector<std::string> &extra_env = {}) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_store;
        for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
        for (const auto &e : extra_env) env_store.push_back(e);
        std::vector<char *> env;
        for (auto &e : env_store) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits for the child to exit on its own (for one-shot tools); returns its exit status.
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

inline int run_tool(const std::vector<std::string> &argv, const std::string &log) {
    Child c(argv, log);
    return c.wait_exit();
}

// A port the OS handed out on 127.0.0.1 for a peer to bind. The socket that got it stays bound,
// never listening, until the process ends: the OS then gives the port to no other process in
// between, while a peer that sets SO_REUSEADDR (all of ours do) may still take it.
inline std::uint16_t free_port() {
    static asio::io_context io;
    static std::mutex mu;
    static std::vector<asio::ip::tcp::socket> held;
    asio::ip::tcp::socket s(io, asio::ip::tcp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    const auto port = s.local_endpoint().port();
    std::lock_guard lk(mu);
    held.push_back(std::move(s));
    return port;
}

inline bool wait_for_port(std::uint16_t port, Child &child) {
    for (int i = 0; i < 200; ++i) {  // up to about 10 s
        if (!child.running()) return false;
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Byte i of every generated body; the client checks each byte.
inline char body_byte(std::size_t i) { return static_cast<char>((i * 131 + i / 251 + 7) & 0xFF); }
inline std::string make_body(std::size_t n, std::size_t salt = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = body_byte(i + salt);
    return s;
}

// One io_context run by a background thread.
class IoThread {
public:
    IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context &io() { return io_; }
    // Runs a coroutine to completion; a bound keeps a hung peer from hanging the suite.
    template <class T>
    T run(task<T> t, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto fut = asio::co_spawn(io_, std::move(t), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish within " << limit.count() << " s";
            io_.stop();
            throw std::runtime_error("timeout");
        }
        return fut.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// HTTP/1.1 origin on 127.0.0.1: GET /bytes/N answers N generated bytes; POST /echo answers the
// request body; anything else is a 400. One request per connection.
class Origin {
public:
    explicit Origin(asio::io_context &io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, accept_loop(), asio::detached);
    }
    // The accept loop runs on the io thread, so the acceptor is closed there; a stopped io_context
    // runs nothing, and then no loop is left to race with.
    ~Origin() {
        std::promise<void> closed;
        auto done = closed.get_future();
        asio::post(acceptor_.get_executor(), [this, &closed] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            closed.set_value();
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            boost::system::error_code ec;
            acceptor_.close(ec);
        }
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int bad_requests() const { return bad_.load(); }

private:
    task<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
        }
    }
    task<void> serve(asio::ip::tcp::socket s) {
        try {
            std::string buf;
            std::size_t head_end;
            char tmp[8192];
            while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (buf.size() > 65536) co_return;
                const std::size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
                buf.append(tmp, n);
            }
            const std::string head = buf.substr(0, head_end);
            std::string body = buf.substr(head_end + 4);
            std::string reply;
            if (head.rfind("GET /bytes/", 0) == 0) {
                const std::size_t n = std::stoul(head.substr(11, head.find(' ', 11) - 11));
                reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" +
                        make_body(n);
            } else if (head.rfind("POST /echo ", 0) == 0) {
                const auto cl = head.find("Content-Length: ");
                const std::size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
                while (body.size() < want) {
                    const std::size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
                    body.append(tmp, n);
                }
                reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
            } else {
                ++bad_;
                reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
            boost::system::error_code ec;
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            // Drain until the client closes, so the reply is never cut by an RST.
            while (!ec) co_await s.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
        } catch (const std::exception &) {}
    }

    asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> bad_{0};
};

}  // namespace pm_test
