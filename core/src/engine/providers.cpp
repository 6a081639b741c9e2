// Proxy providers at run time: http ones fetched (through their `proxy:` when set), cached, and
// the profile read again so the groups that `use` them hold the new list; their health checks;
// the read side the controller serves.
#include "engine/engine.hpp"
#include "net/upath.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

namespace clash {
namespace fs = std::filesystem;

namespace {

Engine::ProxyProviderInfo info_of(const ProxyProviderDef &d) {
    return {d.name, d.type == "http" ? "HTTP" : "File", d.members, d.updated_at};
}

}  // namespace

std::vector<Engine::ProxyProviderInfo> Engine::proxy_providers() const {
    std::vector<ProxyProviderInfo> out;
    for (auto &d : running_profile()->proxy_providers) out.push_back(info_of(d));
    return out;
}

std::optional<Engine::ProxyProviderInfo> Engine::proxy_provider(const std::string &name) const {
    for (auto &d : running_profile()->proxy_providers)
        if (d.name == name) return info_of(d);
    return std::nullopt;
}

bool Engine::health_check_provider(const std::string &name, const std::string &url, int timeout_ms,
                                   std::function<void()> done) {
    auto p = running_profile();
    auto it = std::find_if(p->proxy_providers.begin(), p->proxy_providers.end(), [&](auto &d) { return d.name == name; });
    if (it == p->proxy_providers.end()) return false;
    const std::string probe_url = it->health_url.empty() ? url : it->health_url;
    if (probe_url.empty()) return false;
    auto left = std::make_shared<std::atomic<std::size_t>>(it->members.size());
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    if (it->members.empty()) {
        asio::post(io_, [finish] { (*finish)(); });
        return true;
    }
    for (auto &m : it->members) {
        auto ctx = std::make_shared<DialContext>(dial_context(asio::make_strand(io_)));
        probe_delay(p->by_name.at(m), probe_url, timeout_ms, ctx, [h = history_, m, left, finish](int d) {
            h->record(m, d);
            if (left->fetch_sub(1) == 1) (*finish)();
        });
    }
    return true;
}

void Engine::start_provider_health_checks(std::shared_ptr<Profile> p, std::uint64_t generation) {
    for (auto &d : p->proxy_providers) {
        if (d.health_url.empty() || d.members.empty()) continue;
        auto interval = std::chrono::seconds(d.health_interval > 0 ? d.health_interval : 300);
        auto timer = std::make_shared<asio::steady_timer>(io_);
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [this, name = d.name, timer, interval, generation, wloop = std::weak_ptr<std::function<void()>>(loop)] {
            if (running_generation() != generation) return;
            health_check_provider(name, {}, 5000, [] {});
            timer->expires_after(interval);
            // The loop owns itself through the timer's handler until the profile changes.
            timer->async_wait([l = wloop.lock(), timer](error_code ec) {
                if (!ec && l) (*l)();
            });
        };
        asio::post(io_, [loop] { (*loop)(); });
    }
}

void Engine::fetch_proxy_providers(std::shared_ptr<Profile> p, std::uint64_t generation) {
    for (auto &d : p->proxy_providers) {
        if (d.type != "http") continue;
        std::error_code ec;
        if (d.loaded) {
            if (d.interval <= 0) continue;
            auto age = std::chrono::file_clock::now() - fs::last_write_time(u8path(d.path), ec);
            if (!ec && age < std::chrono::seconds(d.interval)) continue;
        }
        auto strand = asio::make_strand(io_);
        OutboundPtr via = d.proxy.empty() ? make_direct() : p->by_name.at(d.proxy);
        asio::co_spawn(strand, [this, d, p, generation, strand, via]() -> task<void> {
            try {
                auto ctx = dial_context(strand);
                auto body = co_await http_get(via, d.url, ctx, 64u << 20);
                // Only a list this core can read replaces the cache.
                YAML::Node doc;
                try {
                    doc = YAML::Load(body);
                } catch (const YAML::Exception &e) {
                    throw std::runtime_error(std::string("not YAML: ") + e.what());
                }
                if (!doc.IsMap() || !doc["proxies"] || !doc["proxies"].IsSequence())
                    throw std::runtime_error("the content has no 'proxies' list");
                std::error_code dir_ec;
                fs::create_directories(u8path(d.path).parent_path(), dir_ec);
                {
                    std::ofstream out(u8path(d.path), std::ios::binary | std::ios::trunc);
                    out << body;
                    if (!out.flush()) throw std::runtime_error("cannot write " + d.path);
                }
                log_info("proxy provider " + d.name + " updated");
                if (running_generation() != generation || p->source.empty()) co_return;
                auto next = read_profile_text(p->source);
                if (running_generation() != generation) co_return;
                apply(next, false);
            } catch (const std::exception &e) {
                log_error("proxy provider " + d.name + ": " + e.what());
            }
        }, asio::detached);
    }
}

}  // namespace clash
