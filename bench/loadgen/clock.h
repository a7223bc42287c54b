#pragma once

#include <time.h>

#include <cstdint>

/// Monotonic time in nanoseconds: every latency is a difference of two of these.
inline std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline double Seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }
