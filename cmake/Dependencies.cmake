find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Core engine
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# Boost 1.74 finds coroutines under clang tools only with these; harmless for GCC.
add_library(pm_asio INTERFACE)
target_link_libraries(pm_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(pm_asio INTERFACE
  BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1 BOOST_ASIO_NO_DEPRECATED=1)

if(PM_BUILD_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Svg Test)
  # Notifications and the KDE proxy signal go over D-Bus on Linux only.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
  endif()
  find_package(QCoro6 REQUIRED COMPONENTS Core Network)
  if(NOT TARGET Qt6Keychain::Qt6Keychain)
    find_package(Qt6Keychain REQUIRED)
  endif()
  find_package(rlottie REQUIRED)
  pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
endif()

if(PM_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(PM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
