/* Public C interface of the Pellowmere proxy core (libclash).
 *
 * Strings returned by the core stay valid until the next call of the same export on the same
 * thread; callers copy them at once and never free them. Every export may be called from any
 * thread and none blocks on network I/O. */
#ifndef CLASH_CLASH_H
#define CLASH_CLASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(CLASH_BUILDING_LIBRARY)
#define CLASH_API __declspec(dllexport)
#else
#define CLASH_API __declspec(dllimport)
#endif
#else
#define CLASH_API __attribute__((visibility("default")))
#endif

/* Integers have one width on every platform: the 64-bit ones as the client declares them, and its
 * "long" arguments and results as 32 bits (C long on Windows; 64 bits on Linux otherwise). */

/* Messaging entry points of the host, handed to init_native_api_bridge(). The core calls post()
 * from its own threads; the host marshals the message to its UI thread. `json` is a NUL-terminated
 * UTF-8 JSON text owned by the core for the duration of the call. */
typedef struct clash_host_bridge {
    void *context;
    void (*post)(void *context, int64_t port, const char *json);
} clash_host_bridge;

CLASH_API int64_t set_home_dir(const char *dir);
CLASH_API int64_t clash_init(const char *home_dir);
CLASH_API int64_t set_config(const char *profile_path);
CLASH_API int64_t set_ext_controller(uint64_t port);
CLASH_API uint8_t parse_options(void);
/* `bridge` points to a clash_host_bridge that the host keeps alive for the life of the process. */
CLASH_API void init_native_api_bridge(void *bridge);
CLASH_API char *get_traffic(void);
CLASH_API char *get_configs(void);
CLASH_API char *get_proxies(void);
CLASH_API int32_t change_config_field(const char *json);
CLASH_API int32_t change_proxy(const char *group, const char *member);
CLASH_API int64_t is_config_valid(const char *profile_path);
/* Posts {"delay": ms} to `port`; -1 when the test failed, -2 when it ran out of `timeout_ms`. */
CLASH_API void async_test_delay(const char *name, const char *url, int32_t timeout_ms, int32_t port);

/* Additions of this core. */
/* The bearer secret of the controller started by set_ext_controller (random per start). */
CLASH_API char *get_controller_secret(void);
/* The reason the last failed call on this thread failed (empty when none). */
CLASH_API char *get_last_error(void);
/* What the last parse_options or is_config_valid (any thread) read: a JSON object
 * {"ok": bool, "error": text, "skipped": count, "skippedLines": [text, ...]}, where the skipped
 * lines are rules, provider entries and sections the profile loaded without, each named. */
CLASH_API char *get_load_result(void);

#ifdef __cplusplus
}
#endif

#endif
