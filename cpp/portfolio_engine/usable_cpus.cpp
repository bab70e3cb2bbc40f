// How many CPUs this process may run on at once: the CPUs of its affinity mask (taskset, a
// container's cpuset), capped by the CPU quota of its cgroup where one is set. Starting more
// threads than that only makes them take turns.
//
// The quota is read the way the Go and .NET runtimes read it: cgroup v2's cpu.max ("max" or
// "<quota> <period>"), cgroup v1's cpu.cfs_quota_us over cpu.cfs_period_us (-1: no quota), in
// the process's own cgroup and in each one above it, as each level limits the ones below.
#include "parallel.hpp"

#include <sched.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::engine {

namespace {

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

bool has_token(const std::string &list, const std::string &token) {
    for (const std::string &t : split(list, ',')) {
        if (t == token) return true;
    }
    return false;
}

int affinity_cpus() {
    // A mask large enough for any machine this runs on; a smaller one makes the call fail.
    for (int n = 1024; n <= (1 << 16); n *= 4) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
        if (errno != EINVAL) break;
    }
    return 0;
}

// A mounted cgroup hierarchy: where it is mounted and which cgroup path its root stands for.
struct Mount {
    std::string point, root;
};

// Indexed by cgroup version: [0] the v1 hierarchy that carries the cpu controller, [1] v2's.
template <typename T> using ByVersion = std::array<std::optional<T>, 2>;

// Where each hierarchy is mounted, from one read of the mount table.
ByVersion<Mount> find_mounts() {
    ByVersion<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional fields] - type source super-options
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> head = split(line.substr(0, dash), ' ');
        const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        const int version = tail[0] == "cgroup2" ? 1 : tail[0] == "cgroup" && has_token(tail[2], "cpu") ? 0 : -1;
        if (version >= 0 && !mounts[version]) mounts[version] = Mount{head[4], head[3]};
    }
    return mounts;
}

// The process's cgroup path in each hierarchy, from one read of its cgroup list.
ByVersion<std::string> own_cgroups() {
    ByVersion<std::string> paths;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // hierarchy-id:controllers:path; v2's line is "0::path".
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const int version = line.compare(0, a, "0") == 0 && controllers.empty() ? 1
                            : has_token(controllers, "cpu")                      ? 0
                                                                                 : -1;
        if (version >= 0 && !paths[version]) paths[version] = line.substr(b + 1);
    }
    return paths;
}

std::optional<double> read_quota(const std::string &dir, bool v2) {
    if (v2) {
        std::ifstream in(dir + "/cpu.max");
        std::string quota;
        double period = 0;
        if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
        try {
            const double q = std::stod(quota);
            return q > 0 ? std::optional<double>(q / period) : std::nullopt;
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    std::ifstream quota_in(dir + "/cpu.cfs_quota_us"), period_in(dir + "/cpu.cfs_period_us");
    double quota = 0, period = 0;
    if (!(quota_in >> quota) || !(period_in >> period) || quota <= 0 || period <= 0) return std::nullopt;
    return quota / period;
}

// The smallest quota, in CPUs, set on the process's cgroup or any cgroup above it.
std::optional<double> cgroup_quota(const std::optional<Mount> &mount, const std::optional<std::string> &path,
                                   bool v2) {
    if (!mount || !path) return std::nullopt;
    // The mount shows the hierarchy from its root on; a path outside it cannot be read here.
    std::string rel = *path;
    if (mount->root != "/") {
        if (rel.compare(0, mount->root.size(), mount->root) != 0) return std::nullopt;
        rel = rel.substr(mount->root.size());
    }
    std::optional<double> least;
    while (true) {
        const std::optional<double> q = read_quota(mount->point + rel, v2);
        if (q && (!least || *q < *least)) least = q;
        if (rel.empty() || rel == "/") break;
        const size_t slash = rel.find_last_of('/');
        rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    }
    return least;
}

} // namespace

int usable_cpus() {
    int n = affinity_cpus();
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    const ByVersion<Mount> mounts = find_mounts();
    const ByVersion<std::string> paths = own_cgroups();
    for (int version : {0, 1}) {
        const std::optional<double> quota = cgroup_quota(mounts[version], paths[version], version == 1);
        // Compared as a double: a quota the kernel accepts can be billions of CPUs, past what an
        // int holds, and then caps nothing.
        if (quota && std::ceil(*quota) < static_cast<double>(n)) {
            n = std::max(1, static_cast<int>(std::ceil(*quota)));
        }
    }
    return std::max(n, 1);
}

} // namespace kelvora::engine
