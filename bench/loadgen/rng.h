#pragma once

#include <sys/random.h>

#include <cstdint>

#include "clock.h"

/// splitmix64: fast and good enough for handshake keys and masks, seeded from the kernel.
class Rng {
 public:
  Rng() {
    if (getrandom(&state_, sizeof state_, 0) != sizeof state_) state_ = NowNs();
  }
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};
