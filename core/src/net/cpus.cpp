#include "net/cpus.hpp"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <bit>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace clash::net {

unsigned usable_cpus() {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace clash::net
