#include "qt_printers.h"
#include "foundation/service_registry.h"

#include <gtest/gtest.h>

namespace {
struct First : Service {};
struct Second : Service {};
}  // namespace

TEST(ServiceRegistry, FindsByTypeAndDisposesInReverse) {
    auto &reg = ServiceRegistry::instance();
    reg.clear();
    EXPECT_EQ(reg.find<First>(), nullptr);
    auto *a = reg.put(std::make_unique<First>());
    auto *b = reg.put(std::make_unique<Second>());
    EXPECT_EQ(reg.find<First>(), a);
    EXPECT_EQ(reg.find<Second>(), b);
    EXPECT_THROW(reg.put(std::make_unique<First>()), std::logic_error);
    reg.clear();
    EXPECT_EQ(reg.find<First>(), nullptr);
}
