// The worker pool follows the CPUs the process may use, and one worker carries concurrent
// connections on its own (accept loop, handshakes, dials and relays on one event loop).
#include "engine/engine.hpp"
#include "net/cpus.hpp"

#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>

using namespace testutil;

namespace {

// Runs f on a thread allowed on a single CPU (one the process may use); threads it starts inherit that.
template <class F>
void on_one_cpu(F f) {
    std::thread t([&] {
        cpu_set_t all, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        int cpu = 0;
        while (!CPU_ISSET(cpu, &all)) ++cpu;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        f();
    });
    t.join();
}

}  // namespace

TEST(EnginePoolTest, WorkersFollowTheCpusTheProcessMayUse) {
    {
        clash::Engine e;
        EXPECT_GE(e.worker_count(), 1u);
        EXPECT_LE(e.worker_count(), clash::net::usable_cpus());
    }
    on_one_cpu([] {
        EXPECT_EQ(clash::net::usable_cpus(), 1u);
        clash::Engine e;
        EXPECT_EQ(e.worker_count(), 1u);
    });
}

TEST(EnginePoolTest, OneWorkerCarriesConcurrentConnections) {
    on_one_cpu([] {
        auto home = temp_dir("one-worker");
        Origin origin{"origin", 200};  // each answer waits, so the requests overlap on the worker
        {
            clash::Engine e;
            ASSERT_EQ(e.worker_count(), 1u);
            e.set_home(home.string());
            const int sp = free_port(), hp = free_port();
            e.apply(e.read_profile_text(ports_yaml(hp, sp, 0) + "rules: [\"MATCH,DIRECT\"]\n"), true);
            std::vector<std::future<std::string>> got;
            for (int i = 0; i < 6; ++i) {
                const std::string via = i % 2 ? "--socks5-hostname 127.0.0.1:" + std::to_string(sp)
                                              : "-p -x http://127.0.0.1:" + std::to_string(hp);
                const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/r" + std::to_string(i);
                got.push_back(std::async(std::launch::async, [via, url] { return curl(via + " " + url); }));
            }
            for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i].get(), "origin /r" + std::to_string(i));
            e.stop();
        }
        std::filesystem::remove_all(home);
    });
}

#endif
