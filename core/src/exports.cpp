// C face of the engine. Placeholder until the engine lands: loadable, answers "nothing loaded".
#include "clash/clash.h"

#include <string>

namespace {
thread_local std::string g_traffic, g_configs, g_proxies, g_secret, g_error;

char *hold(std::string &slot, std::string value) {
    slot = std::move(value);
    return slot.data();
}
}  // namespace

extern "C" {
long long set_home_dir(const char *) { return 0; }
long long clash_init(const char *) { return 0; }
long long set_config(const char *) { return 0; }
long long set_ext_controller(unsigned long long) { return 0; }
unsigned char parse_options(void) { return 1; }
void init_native_api_bridge(void *) {}
char *get_traffic(void) { return hold(g_traffic, R"({"Up":0,"Down":0})"); }
char *get_configs(void) { return hold(g_configs, "{}"); }
char *get_proxies(void) { return hold(g_proxies, R"({"proxies":{}})"); }
long change_config_field(const char *) { return 1; }
long change_proxy(const char *, const char *) { return 1; }
long long is_config_valid(const char *) { return 1; }
void async_test_delay(const char *, const char *, long, long) {}
char *get_controller_secret(void) { return hold(g_secret, ""); }
char *get_last_error(void) { return hold(g_error, "engine not built"); }
}
