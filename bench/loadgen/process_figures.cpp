/*
 * Samples CPU time and memory: the server's from /proc, this process's own from getrusage. The
 * readings are snapshots, and callers subtract two of them to get the cost of a phase.
 */
#include "process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

ServerFigures ReadServer(pid_t pid) {
  ServerFigures f;
  if (pid == 0) return f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // Both labels are 6 characters long. strtol skips the blanks after them and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) f.peak_rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::ifstream stat_file(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields are numbered as in proc(5), where the state after the command name is field 3, and 14
    // and 15 are user and system time in clock ticks. At 100 ticks per second, 200 + 50 ticks give
    // 2.5 s.
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    f.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return f;
}

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
