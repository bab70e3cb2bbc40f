// A few worker threads for the engine's memory-bound loops: gathering market matrices and
// the VWAP kernel. The work runs without the GIL and touches no Python object.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvora::engine {

// The CPUs this process may use at once: its affinity mask, capped by its cgroup's CPU quota.
// Read anew at each call (a process can be moved), so only where threads may be started.
int usable_cpus();

// Threads worth starting for a loop over `bytes` of memory: one for every `per_thread`
// bytes, at most the CPUs the process may use and at most `cap` (beyond a few threads one
// process gains nothing on memory-bound loops, and the machine is shared).
inline int worker_count(double bytes, double per_thread, int cap = 8) {
    const double wanted = bytes / per_thread;
    const int n = wanted < 2.0 ? 1 : wanted > cap ? cap : static_cast<int>(wanted);
    return n > 1 ? std::max(1, std::min(n, usable_cpus())) : 1;
}

// Runs task(k) for every k in [0, n): the calling thread and up to `workers` - 1 more each
// take the next k in turn. A thread the system refuses to start leaves its share to the
// others. The task must not throw.
template <class Task> void parallel_for(std::ptrdiff_t n, int workers, const Task &task) {
    std::atomic<std::ptrdiff_t> next{0};
    auto run = [&] {
        for (std::ptrdiff_t k = next.fetch_add(1, std::memory_order_relaxed); k < n;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
            task(k);
        }
    };
    std::vector<std::thread> pool;
    const std::ptrdiff_t extra = std::min<std::ptrdiff_t>(workers, n) - 1;
    if (extra > 0) pool.reserve(static_cast<size_t>(extra));
    for (std::ptrdiff_t t = 0; t < extra; ++t) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error &) {
            break;
        }
    }
    run();
    for (std::thread &t : pool) t.join();
}

} // namespace kelvora::engine
