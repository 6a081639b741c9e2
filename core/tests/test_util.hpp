#pragma once
// Loopback helpers for the engine tests: a tiny HTTP origin, child processes, curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// Port 0 lets the kernel choose a free port, which port_of then reads back. Returns -1 if the port
// cannot be bound.
inline int listen_loopback(int port = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// A port the OS picked, for peers that cannot report their own. The socket that got it stays
// bound, never listening, until the process ends: the OS then hands the port to no other process
// in between, while listeners that set SO_REUSEADDR (ours, Qt's, the peers') may still take it.
inline int free_port() {
    static std::mutex mu;
    static std::vector<int> held;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::lock_guard lk(mu);
    held.push_back(fd);
    return port_of(fd);
}

// Takes a numeric IPv4 address only; names are not resolved.
inline int connect_ip(const std::string &ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connect_loopback(int port) { return connect_ip("127.0.0.1", port); }

// Up to 100 tries 50 ms apart, about five seconds. The successful probe is closed at once, so the
// server sees one connection that carries no data.
inline bool wait_port(int port) {
    for (int i = 0; i < 100; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline bool send_all(int fd, const std::string &data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends exactly n bytes; false on EOF, an error or `wait_ms` of silence.
inline bool read_n(int fd, std::string &out, std::size_t n, int wait_ms = 10000) {
    char buf[65536];
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait, so a slow but steady peer can take longer than wait_ms
        // in total.
        if (::poll(&p, 1, wait_ms) != 1) return false;
        // Never asks for more than is still wanted, so later bytes stay in the socket for the next
        // read.
        auto got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Whether the peer ends the connection (EOF or reset) within `wait_ms`; data before that is dropped.
inline bool sees_end(int fd, int wait_ms = 10000) {
    char buf[4096];
    // The cap keeps a peer that never stops sending from holding the test forever.
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return false;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

// Answers every request with "<name> <path>" (CONNECT with a bare 200, so it also stands in for
// a proxy that tunnels back to itself); keep-alive; optional delay before each answer.
// Accepts on 127.0.0.1 and runs `session(fd, stopping)` on a thread per connection; the session
// closes its fd and should return soon after `stopping` turns true. Joins them all when it goes.
class LoopbackServer {
public:
    using Session = std::function<void(int fd, const std::atomic<bool> &stopping)>;
    explicit LoopbackServer(Session session)
        : session_(std::move(session)), fd_(listen_loopback(0)), port(port_of(fd_)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                sessions_.emplace_back([this, c] { session_(c, stop_); });
            }
        });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto &t : sessions_) t.join();
    }

private:
    Session session_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> sessions_;

public:
    const int port;
};

class Origin {
public:
    explicit Origin(std::string name, int delay_ms = 0) : name_(std::move(name)), delay_ms_(delay_ms) {}
    std::atomic<int> requests{0};

private:
    void session(int c, const std::atomic<bool> &stop) {
        std::string buf;
        char tmp[4096];
        for (;;) {
            pollfd p{c, POLLIN, 0};
            // Waking every 200 ms lets an idle keep-alive connection notice the stop flag.
            if (::poll(&p, 1, 200) == 0) {
                if (stop) break;
                continue;
            }
            auto n = ::read(c, tmp, sizeof tmp);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            auto end = buf.find("\r\n\r\n");
            // The head may arrive in pieces, so reading goes on until the blank line is in the
            // buffer.
            if (end == std::string::npos) continue;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            auto sp = head.find(' ');
            auto sp2 = head.find(' ', sp + 1);
            // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters
            // from position 4.
            std::string method = head.substr(0, sp), path = head.substr(sp + 1, sp2 - sp - 1);
            if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
            // Counted before the answer is sent, so a client that has its answer already finds it
            // in requests.
            ++requests;
            std::string body = name_ + " " + path;
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            if (method == "CONNECT") resp = "HTTP/1.1 200 Connection established\r\n\r\n";  // a stand-in proxy
            else if (method != "HEAD") resp += body;
            if (::send(c, resp.data(), resp.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(c);
    }
    std::string name_;
    int delay_ms_;
    // Declared after the members the sessions use, so it is built after them and destroyed first,
    // joining every session while they are still alive.
    LoopbackServer server_{[this](int c, const std::atomic<bool> &stop) { session(c, stop); }};

public:
    const int port = server_.port;
};

// A child process ended (by its PID) when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv, const std::string &log = "/dev/null") {
        pid_ = ::fork();
        if (pid_ == 0) {
            FILE *f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            ::dup2(::fileno(stdout), 2);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            // execvp needs a null pointer to end the list. The pointers refer to the child's own
            // copy of argv.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    void stop() {
        // Without this guard a second stop would call kill with -1, which signals every process
        // the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // About two seconds to react to SIGTERM before SIGKILL follows.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    // Exit status once the child has ended within `wait_ms` (128 + signal when killed); nullopt
    // while it still runs.
    std::optional<int> wait(int wait_ms) {
        // A wait of 100 ms makes six checks, 20 ms apart. The result is also nullopt if stop or an
        // earlier wait has already collected the child.
        for (int i = 0; pid_ > 0 && i <= wait_ms / 20; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                // A child ended by SIGKILL, signal 9, gives 137.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// Returns standard output only; the exit status is dropped, and a failed popen gives an empty
// string.
inline std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// curl with a 10 s cap; returns the body, or "" on failure.
inline std::string curl(const std::string &args) { return shell("curl -s --max-time 10 " + args + " 2>/dev/null"); }

// A status of 0 means no HTTP answer was received.
struct HttpResult {
    int status = 0;
    std::string body;
};
// A controller call; `extra` holds more curl options (headers).
inline HttpResult call(const std::string &method, const std::string &url, const std::string &body = "",
                       const std::string &extra = "") {
    // curl prints the status on a line of its own after the body. Splitting at the last newline
    // therefore keeps newlines in the body: "a\nb\n200" gives "a\nb" and 200.
    std::string cmd = "curl -s --max-time 15 -X " + method + " -w '\\n%{http_code}' " + extra + " ";
    // The body is placed inside single quotes for the shell, so it must not contain one.
    if (!body.empty()) cmd += "--data-binary '" + body + "' ";
    auto out = shell(cmd + "'" + url + "' 2>/dev/null");
    HttpResult r;
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    return r;
}

// The PID keeps test processes that run at the same time apart. Asking twice for one tag in the
// same process empties the first directory.
inline std::filesystem::path temp_dir(const std::string &tag) {
    auto d = std::filesystem::temp_directory_path() / ("pm-core-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

inline void write_file(const std::filesystem::path &p, const std::string &text) {
    // The stream closes at the end of the statement, so the text is on disk for the next reader.
    // The parent directory must exist.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace testutil
