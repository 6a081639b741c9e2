#pragma once
// The engine with a loopback origin, plus what several engine tests read back from it: log lines
// and the controller's streaming replies.

#include "engine/engine.hpp"
#include "engine/log.hpp"
#include "test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { home = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override {
        engine.stop();
        std::filesystem::remove_all(home);
    }
    void load(const std::string &yaml) {
        engine.set_home(home.string());
        engine.apply(engine.read_profile_text(yaml), true);
    }
    std::string origin_url(const std::string &path, int port = 0) {
        return "http://127.0.0.1:" + std::to_string(port ? port : origin.port) + path;
    }
    std::filesystem::path home;
    Origin origin{"origin"};
    clash::Engine engine;
};

inline std::string ports_yaml(int http, int socks, int mixed) {
    return "port: " + std::to_string(http) + "\nsocks-port: " + std::to_string(socks) +
           "\nmixed-port: " + std::to_string(mixed) + "\n";
}

// A CONNECT tunnel through the engine's http listener to 127.0.0.1:target; -1 when refused.
inline int http_tunnel(int proxy_port, int target_port) {
    int fd = connect_loopback(proxy_port);
    if (fd < 0) return -1;
    if (!send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n")) {
        ::close(fd);
        return -1;
    }
    // Byte by byte, so nothing past the reply is consumed.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096)
        if (!read_n(fd, head, 1)) break;
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An HTTP proxy that records each CONNECT target, answers 200 and dials nothing.
class RecordingUpstream {
public:
    std::vector<std::string> targets() const {
        std::lock_guard lk(mu_);
        return targets_;
    }

private:
    void session(int c, const std::atomic<bool> &stop) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && !stop)
            if (!read_n(c, head, 1)) break;
        if (head.rfind("CONNECT ", 0) == 0) {
            {
                std::lock_guard lk(mu_);
                targets_.push_back(head.substr(8, head.find(' ', 8) - 8));
            }
            send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n");
        }
        ::close(c);
    }
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    LoopbackServer server_{[this](int c, const std::atomic<bool> &stop) { session(c, stop); }};

public:
    const int port = server_.port;
};

// The engine's routing decision for `md`, asked on its own I/O thread as a tunnel asks it.
inline clash::Engine::Route route_md(clash::Engine &engine, clash::Metadata md) {
    std::promise<clash::Engine::Route> done;
    auto ask = [&]() -> clash::task<clash::Engine::Route> { co_return co_await engine.route(md); };
    boost::asio::co_spawn(engine.io(), ask(), [&](std::exception_ptr e, clash::Engine::Route r) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(r));
    });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("route timed out");
    return f.get();
}

// ... for a TCP connection to ip:port that came in on the http listener.
inline clash::Engine::Route route_of(clash::Engine &engine, const boost::asio::ip::address &ip, std::uint16_t port) {
    clash::Metadata md;
    md.dst_ip = ip;
    md.dst_port = port;
    md.inbound = "http";
    return route_md(engine, std::move(md));
}

// What clash-core -t says of a profile: its exit status and what it printed.
struct CheckResult {
    int exit = -1;
    std::string output;
};
inline CheckResult check_profile(const std::filesystem::path &home, const std::string &yaml) {
    write_file(home / "check.yaml", yaml);
    auto log = (home / "check.log").string();
    Child c({PM_BIN_DIR "/clash-core", "-d", home.string(), "-f", (home / "check.yaml").string(), "-t"}, log);
    CheckResult r;
    r.exit = c.wait(30000).value_or(-1);
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// Log lines the engine writes while the tap lives.
struct LogTap {
    struct Lines {
        std::mutex mu;
        std::vector<std::string> v;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();  // a sink may still run after unsubscribing
    int id;
    LogTap() {
        id = clash::logger().subscribe([l = lines](clash::LogLevel, const std::string &m) {
            std::lock_guard lk(l->mu);
            l->v.push_back(m);
        });
    }
    ~LogTap() { clash::logger().unsubscribe(id); }
    bool contains(const std::string &a, const std::string &b = "") {
        std::lock_guard lk(lines->mu);
        for (auto &s : lines->v)
            if (s.find(a) != std::string::npos && s.find(b) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard lk(lines->mu);
        std::string r;
        for (auto &s : lines->v) r += s + "\n";
        return r;
    }
};

// A GET on one of the controller's streaming endpoints, read line by line from the chunked body.
class ControllerStream {
public:
    ControllerStream(int port, const std::string &target, const std::string &secret) {
        fd_ = connect_loopback(port);
        if (fd_ < 0) return;
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!secret.empty()) req += "Authorization: Bearer " + secret + "\r\n";
        req += "\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        // Status line and headers.
        while (raw_.find("\r\n\r\n") == std::string::npos)
            if (!fill(10000)) return;
        auto end = raw_.find("\r\n\r\n");
        auto head = raw_.substr(0, end);
        raw_.erase(0, end + 4);
        status = std::atoi(head.c_str() + head.find(' ') + 1);
        chunked_ = head.find("chunked") != std::string::npos;
    }
    ~ControllerStream() {
        if (fd_ >= 0) ::close(fd_);
    }
    int status = 0;
    // The next newline-terminated line of the body, without the newline; nullopt on EOF or when
    // nothing arrives for `wait_ms`.
    std::optional<std::string> line(int wait_ms = 10000) {
        for (;;) {
            if (auto nl = body_.find('\n'); nl != std::string::npos) {
                auto l = body_.substr(0, nl);
                body_.erase(0, nl + 1);
                return l;
            }
            if (!chunked_) {
                if (raw_.empty() && !fill(wait_ms)) return std::nullopt;
                body_ += raw_;
                raw_.clear();
                continue;
            }
            // <hex size>\r\n<data>\r\n
            auto crlf = raw_.find("\r\n");
            if (crlf == std::string::npos) {
                if (!fill(wait_ms)) return std::nullopt;
                continue;
            }
            std::size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
            if (size == 0) return std::nullopt;
            if (raw_.size() < crlf + 2 + size + 2) {
                if (!fill(wait_ms)) return std::nullopt;
                continue;
            }
            body_ += raw_.substr(crlf + 2, size);
            raw_.erase(0, crlf + 2 + size + 2);
        }
    }

private:
    bool fill(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return false;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool chunked_ = false;
    std::string raw_, body_;
};

}  // namespace testutil
