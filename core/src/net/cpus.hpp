#pragma once
// How many CPUs this process may run on: its affinity (taskset, cgroup cpusets, a Windows job or
// affinity mask), not the machine's count. Sizes the worker pool: more event loops than CPUs only
// adds wake-ups and context switches.

namespace clash::net {

unsigned usable_cpus();

}  // namespace clash::net
