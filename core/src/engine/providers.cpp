// Proxy providers at run time: http ones fetched (through their `proxy:` when set), cached, and
// the profile read again so the groups that `use` them hold the new list; their health checks;
// the read side the controller serves.
#include "engine/engine.hpp"
#include "net/upath.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace clash {
namespace fs = std::filesystem;

namespace {

Engine::ProxyProviderInfo info_of(const ProxyProviderDef &d) {
    // An unchanged fetch only touches the cache, so its time is read now, not at load.
    auto updated = d.updated_at;
    std::error_code ec;
    if (auto t = fs::last_write_time(u8path(d.path), ec); d.loaded && !ec)
        updated = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    return {d.name, d.type == "http" ? "HTTP" : "File", d.members, updated};
}

std::optional<std::string> read_whole(const std::string &path) {
    std::ifstream in(u8path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_whole(const std::string &path, const std::string &body) {
    std::error_code ec;
    fs::create_directories(u8path(path).parent_path(), ec);
    std::ofstream out(u8path(path), std::ios::binary | std::ios::trunc);
    out << body;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Only a list this core can read replaces the one in use.
void check_list(const std::string &body) {
    YAML::Node doc;
    try {
        doc = YAML::Load(body);
    } catch (const YAML::Exception &e) { throw std::runtime_error(std::string("not YAML: ") + e.what()); }
    if (!doc.IsMap() || !doc["proxies"] || !doc["proxies"].IsSequence())
        throw std::runtime_error("the content has no 'proxies' list");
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
    auto it =
        std::find_if(p->proxy_providers.begin(), p->proxy_providers.end(), [&](auto &d) { return d.name == name; });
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
        probe_delay(
            p->by_name.at(m), probe_url, timeout_ms, ctx,
            [h = history_, m, left, finish](int d) {
                h->record(m, d);
                if (left->fetch_sub(1) == 1) (*finish)();
            },
            it->health_expected);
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
    std::shared_ptr<Refresh> r;
    {
        std::lock_guard lk(mu_);
        if (generation != generation_) return;
        r = refresh_;
    }
    for (auto &d : p->proxy_providers) {
        if (d.type != "http") continue;
        auto first = provider_due_in(d.loaded, d.interval, d.path);
        if (!first) continue;
        schedule_refresh(r, *first, std::chrono::seconds(std::max(d.interval, 0)),
                         [this, d, generation]() -> task<void> {
                             try {
                                 co_await refresh_proxy_provider(d, generation);
                             } catch (const std::exception &e) {
                                 log_error("proxy provider " + d.name + ": " + e.what() + "; the proxies in use stay");
                             }
                         });
    }
}

task<void> Engine::refresh_proxy_provider(ProxyProviderDef d, std::uint64_t generation) {
    auto p = running_profile();
    if (running_generation() != generation) co_return;  // the profile now running refreshes its own
    std::string body;
    std::optional<std::string> before;
    if (d.type == "http") {
        OutboundPtr via = make_direct();
        if (!d.proxy.empty()) {
            auto it = p->by_name.find(d.proxy);
            if (it == p->by_name.end()) throw std::runtime_error("proxy '" + d.proxy + "' is gone");
            via = it->second;
        }
        auto ctx = dial_context(co_await asio::this_coro::executor);
        body = co_await http_get(via, d.url, ctx, 64u << 20);
        check_list(body);
        before = read_whole(d.path);
        if (before == body) {
            // Nothing new: the cache only gets younger, and the groups stay as they are.
            std::error_code ec;
            fs::last_write_time(u8path(d.path), fs::file_time_type::clock::now(), ec);
            log_info("proxy provider " + d.name + " unchanged");
            co_return;
        }
        write_whole(d.path, body);
    } else {
        auto text = read_whole(d.path);
        if (!text) throw std::runtime_error("cannot read '" + d.path + "'");
        check_list(*text);
    }
    if (p->source.empty()) throw std::runtime_error("the profile text is not kept");
    std::shared_ptr<Profile> next;
    try {
        next = read_profile_text(p->source);
    } catch (const std::exception &e) {
        // The cache must not hold a list the profile cannot load with at the next start.
        if (d.type == "http") {
            std::error_code ec;
            if (before) write_whole(d.path, *before);
            else fs::remove(u8path(d.path), ec);
        }
        throw std::runtime_error(std::string("the profile does not load with the new list: ") + e.what());
    }
    if (running_generation() != generation) co_return;
    apply(next, false);
    log_info("proxy provider " + d.name + " updated");
}

bool Engine::update_proxy_provider(const std::string &name, std::function<void(std::string)> done) {
    const auto generation = running_generation();
    auto p = running_profile();
    const auto &defs = p->proxy_providers;
    auto it = std::find_if(defs.begin(), defs.end(), [&](const ProxyProviderDef &d) { return d.name == name; });
    if (it == defs.end()) return false;
    asio::co_spawn(
        asio::make_strand(io_),
        [this, d = *it, generation, done]() -> task<void> {
            std::string error;
            try {
                co_await refresh_proxy_provider(d, generation);
            } catch (const std::exception &e) {
                error = e.what();
                log_error("proxy provider " + d.name + ": " + error + "; the proxies in use stay");
            }
            done(error);
        },
        asio::detached);
    return true;
}

}  // namespace clash
