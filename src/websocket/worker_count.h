#pragma once
// How many threads serve the connections: one for each CPU the process may use, not one for each
// CPU of the machine. A server pinned to one CPU (taskset, systemd's CPUAffinity=, a container's
// CPU quota) with a worker per core of a large machine spends its time switching between them.

#include <optional>
#include <string_view>

namespace painel {

/// The fewest workers a server runs: one connection's long write never holds up the others.
inline constexpr int kMinWorkers = 2;
/// The most that PAINEL_WORKERS may ask for.
inline constexpr int kMaxWorkers = 1024;
/// The environment variable that sets the count (tests force one with it); unset or empty: the
/// CPUs the process may use.
inline constexpr const char* kWorkersVariable = "PAINEL_WORKERS";

/// The number of workers to start: PAINEL_WORKERS when set, otherwise the CPUs the process may
/// use (its affinity mask, and on Linux its cgroup's CPU quota), at least kMinWorkers. Throws
/// WebSocketException naming the value when PAINEL_WORKERS is not a whole number in
/// 1..kMaxWorkers.
int WorkerCount();

/// The CPUs a cgroup v2 `cpu.max` text allows ("max 100000": no limit, nullopt; "150000 100000":
/// 2, a part of a CPU counting as one), or a cgroup v1 quota and period in microseconds (quota -1:
/// no limit). nullopt for text that is neither, as for no limit.
std::optional<int> CpusOfQuota(std::string_view cpu_max);
std::optional<int> CpusOfQuota(long long quota_us, long long period_us);

/// What PAINEL_WORKERS asks for: nullopt when unset or empty; throws WebSocketException naming the
/// value when it is not a whole number in 1..kMaxWorkers.
std::optional<int> RequestedWorkers(const char* value);

}  // namespace painel
