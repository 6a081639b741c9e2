// The shared library loads and exposes every C export the client binds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

TEST(Exports, LibraryExposesEveryExport) {
    void *lib = dlopen(PM_BIN_DIR "/libclash.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"set_home_dir", "clash_init", "set_config", "set_ext_controller", "parse_options",
                             "init_native_api_bridge", "get_traffic", "get_configs", "get_proxies",
                             "change_config_field", "change_proxy", "is_config_valid", "async_test_delay",
                             "get_controller_secret", "get_last_error"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
}
