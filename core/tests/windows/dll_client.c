/* A Windows host of libclash.dll: imports every export through clash.h and calls each once.
 * dll_client HOME DELAY_URL CONTROLLER_PORT; HOME (any Unicode name) holds config.yaml with a
 * select group "Sel" over DIRECT and "ss". Prints one line per check; exit 0 when all pass. */
#include <clash/clash.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static volatile LONG delivered;
static char message[512];
static int64_t message_port;

static void post(void *context, int64_t port, const char *json) {
    (void)context;
    if (InterlockedCompareExchange(&delivered, 0, 0)) return;
    message_port = port;
    snprintf(message, sizeof message, "%s", json);
    InterlockedExchange(&delivered, 1);
}

static clash_host_bridge bridge = {NULL, post};
static int failures;

static void check(int ok, const char *what) {
    printf("%s %s", ok ? "ok  " : "FAIL", what);
    if (!ok) {
        printf(" (last error: %s)", get_last_error());
        ++failures;
    }
    printf("\n");
}

static char *utf8(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char *s = malloc((size_t)n);
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    return s;
}

int wmain(int argc, wchar_t **wargv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dll_client HOME DELAY_URL CONTROLLER_PORT\n");
        return 2;
    }
    const char *home = utf8(wargv[1]);
    const char *url = utf8(wargv[2]);
    const uint64_t cport = (uint64_t)_wtoi64(wargv[3]);
    char profile[4096], missing[4096];
    snprintf(profile, sizeof profile, "%s\\config.yaml", home);
    snprintf(missing, sizeof missing, "%s\\missing.yaml", home);

    init_native_api_bridge(&bridge);
    check(set_home_dir(home) == 0, "set_home_dir");
    check(clash_init(home) == 0, "clash_init");
    check(is_config_valid(profile) == 0, "is_config_valid on the profile");
    check(is_config_valid(missing) != 0 && get_last_error()[0] != 0,
          "is_config_valid on a missing file, with a reason");
    check(set_config(profile) == 0, "set_config");
    check(set_ext_controller(cport) == 0, "set_ext_controller");
    check(parse_options() == 0, "parse_options");
    check(strlen(get_controller_secret()) > 0, "get_controller_secret");
    check(strstr(get_proxies(), "\"Sel\"") != NULL, "get_proxies lists the group");
    check(change_proxy("Sel", "ss") == 0, "change_proxy to a member");
    check(change_proxy("Sel", "nobody") != 0, "change_proxy to a stranger fails");
    check(strstr(get_proxies(), "\"now\":\"ss\"") != NULL, "get_proxies shows the choice");
    check(change_config_field("{\"mode\":\"global\"}") == 0, "change_config_field mode");
    check(strstr(get_configs(), "\"global\"") != NULL, "get_configs shows it");
    check(change_config_field("{\"mode\":\"sideways\"}") != 0, "change_config_field rejects a bad mode");
    check(strstr(get_traffic(), "\"Up\"") != NULL && strstr(get_traffic(), "\"Down\"") != NULL, "get_traffic");
    async_test_delay("ss", url, 5000, 77);
    for (int i = 0; i < 200 && !delivered; ++i) Sleep(50);
    printf("     delay message: %s\n", delivered ? message : "(none)");
    check(delivered && message_port == 77 && strstr(message, "\"delay\":") && !strstr(message, "-1"),
          "async_test_delay posts a delay to the port");
    printf("%s: %d failure(s)\n", failures ? "FAILED" : "PASSED", failures);
    fflush(stdout);
    /* The engine's threads stay up; end the process without waiting for them. */
    ExitProcess(failures ? 1 : 0);
}
