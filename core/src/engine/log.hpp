#pragma once
// Core log: levels, a console sink and subscribers (the controller's /logs stream).

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace clash {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };
LogLevel log_level_from(std::string_view s);  // unknown -> Info
std::string_view log_level_name(LogLevel l);

class Logger {
public:
    using Sink = std::function<void(LogLevel, const std::string &)>;
    void set_level(LogLevel l) { level_ = l; }
    void set_console(bool on) { console_ = on; }
    void log(LogLevel l, std::string msg);
    // Whether a line at `l` reaches anyone; lets hot paths skip formatting it.
    bool wants(LogLevel l) const {
        return (console_ && l >= level_) || subscribers_.load(std::memory_order_relaxed) > 0;
    }
    int subscribe(Sink s);
    void unsubscribe(int id);
    int subscriber_count() const { return subscribers_.load(); }

private:
    std::mutex mu_;
    std::atomic<LogLevel> level_{LogLevel::Info};
    std::atomic<bool> console_{false};
    int next_ = 1;
    std::map<int, Sink> subs_;
    std::atomic<int> subscribers_{0};
};

Logger &logger();
inline void log_info(std::string m) { logger().log(LogLevel::Info, std::move(m)); }
inline void log_warn(std::string m) { logger().log(LogLevel::Warning, std::move(m)); }
inline void log_error(std::string m) { logger().log(LogLevel::Error, std::move(m)); }
inline void log_debug(std::string m) { logger().log(LogLevel::Debug, std::move(m)); }

}  // namespace clash
