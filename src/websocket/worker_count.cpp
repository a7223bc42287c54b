/*
 * Settles the worker count from the first source that answers: the environment value as it stands,
 * or else the CPUs in the affinity mask, lowered by a cgroup quota and raised to kMinWorkers. Each
 * platform branch supplies its own AffinityCpus and QuotaCpus, where nullopt means "nothing known
 * here" and leaves the other sources to decide. A bad environment value throws, while a missing or
 * odd cgroup file counts as no limit.
 */
#include "websocket/worker_count.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "text/text.h"
#include "websocket/handshake.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>

#include <fstream>
#include <sstream>
#endif

namespace painel {
namespace {

// The text must be used up to its end: "12ab", " 5", "+5" and a number too large for long long
// give nullopt, while "-1" is read, as cgroup v1 writes it for no quota.
std::optional<long long> WholeNumber(std::string_view text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

#ifdef _WIN32

std::optional<int> AffinityCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // A process with threads in several processor groups gets a zero mask from a call that succeeds,
  // so zero means unknown.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return std::nullopt;
  return std::popcount(static_cast<unsigned long long>(process));
}

std::optional<int> QuotaCpus() { return std::nullopt; }

#else

std::optional<int> AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // More CPUs than a cpu_set_t holds (1024) fails here: the machine's count is the answer then.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  return count > 0 ? std::optional<int>(count) : std::nullopt;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// nullopt is no limit here, but std::optional orders it below every number, so a plain std::min
// would drop the real limit.
std::optional<int> Fewer(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The quota of the process's cgroup and of every cgroup above it: the smallest one holds.
std::optional<int> QuotaCpus() {
  const auto groups = ReadSmallFile("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<int> cpus;
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-ID:controllers:path"; cgroup v2 is "0::path".
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // "0::/a/b" reads the cpu.max of /a/b, of /a and last of the root, where the path has become
    // empty.
    if (controllers.empty()) {
      for (;;) {
        const auto cpu_max = ReadSmallFile("/sys/fs/cgroup" + path + "/cpu.max");
        if (cpu_max) cpus = Fewer(cpus, CpusOfQuota(Trim(*cpu_max)));
        if (path.empty() || path == "/") break;
        path.erase(path.rfind('/'));
      }
      continue;
    }
    const CommaItems listed(controllers);
    if (std::ranges::find(listed, "cpu") == listed.end()) continue;
    // cgroup v1: the cpu controller's own mount, where its quota and period are.
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      const auto quota = ReadSmallFile(mount + path + "/cpu.cfs_quota_us");
      const auto period = ReadSmallFile(mount + path + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      const auto q = WholeNumber(Trim(*quota));
      const auto p = WholeNumber(Trim(*period));
      if (q && p) cpus = Fewer(cpus, CpusOfQuota(*q, *p));
      // The first mount with both files settles it, even when its quota is -1 and cpus stays as it
      // was.
      break;
    }
  }
  return cpus;
}

#endif

}  // namespace

// Rounds up, so a positive quota gives at least 1: 50000 of 100000 is 149999 / 100000 = 1. The cap
// comes before the cast, while the quotient still fits its type.
std::optional<int> CpusOfQuota(long long quota_us, long long period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>((quota_us + period_us - 1) / period_us, kMaxWorkers));
}

// Expects trimmed text: a newline left at the end would make the period unreadable.
std::optional<int> CpusOfQuota(std::string_view cpu_max) {
  const auto blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = WholeNumber(cpu_max.substr(0, blank));  // "max" is no number: no limit
  const auto period = WholeNumber(cpu_max.substr(blank + 1));
  if (!quota || !period) return std::nullopt;
  return CpusOfQuota(*quota, *period);
}

std::optional<int> RequestedWorkers(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const auto count = WholeNumber(value);
  if (!count || *count < 1 || *count > kMaxWorkers) {
    throw WebSocketException(std::string(kWorkersVariable) + " must be a whole number from 1 to " +
                             std::to_string(kMaxWorkers) + ", not '" + ReadableLine(value) + "'");
  }
  return static_cast<int>(*count);
}

// A requested 1 is kept, though below kMinWorkers. The final max also covers hardware_concurrency
// returning 0 when it cannot tell.
int WorkerCount() {
  if (const auto requested = RequestedWorkers(std::getenv(kWorkersVariable))) return *requested;
  int cpus = AffinityCpus().value_or(static_cast<int>(std::thread::hardware_concurrency()));
  if (const auto quota = QuotaCpus()) cpus = std::min(cpus, *quota);
  return std::max(kMinWorkers, cpus);
}

}  // namespace painel
