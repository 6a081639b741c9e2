#include "engine/log.hpp"

#include <cstdio>
#include <vector>

namespace clash {

LogLevel log_level_from(std::string_view s) {
    if (s == "debug") return LogLevel::Debug;
    if (s == "warning") return LogLevel::Warning;
    if (s == "error") return LogLevel::Error;
    if (s == "silent") return LogLevel::Silent;
    return LogLevel::Info;
}

std::string_view log_level_name(LogLevel l) {
    switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    default: return "silent";
    }
}

void Logger::log(LogLevel l, std::string msg) {
    std::vector<Sink> sinks;
    {
        std::lock_guard lk(mu_);
        if (console_ && l >= level_.load() && level_.load() != LogLevel::Silent)
            std::fprintf(stderr, "[%s] %s\n", log_level_name(l).data(), msg.c_str());
        for (auto &[_, s] : subs_) sinks.push_back(s);
    }
    // Subscribers filter by their own level (the /logs stream may ask for debug).
    for (auto &s : sinks) s(l, msg);
}

int Logger::subscribe(Sink s) {
    std::lock_guard lk(mu_);
    subs_[next_] = std::move(s);
    ++subscribers_;
    return next_++;
}

void Logger::unsubscribe(int id) {
    std::lock_guard lk(mu_);
    subscribers_ -= static_cast<int>(subs_.erase(id));
}

Logger &logger() {
    static Logger l;
    return l;
}

}  // namespace clash
