#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Latency histogram with logarithmic ranges split into 128 linear steps: under 1 % error at
// any magnitude, a fixed 57 KiB whatever the number of samples (tens of millions per run).
class Histogram {
 public:
  void Record(std::uint64_t value) {
    ++counts_[Index(value)];
    ++total_;
    if (value > max_) max_ = value;
  }

  std::uint64_t Total() const { return total_; }
  std::uint64_t Max() const { return max_; }

  /// Smallest recorded value such that a fraction `p` of the samples are at or below it
  /// (within the step width); 0 when nothing was recorded.
  std::uint64_t Percentile(double p) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(p * static_cast<double>(total_) + 0.999999);
    if (rank == 0) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) {
        const std::uint64_t value = Midpoint(i);
        return value < max_ ? value : max_;
      }
    }
    return max_;
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr std::uint64_t kSub = 1u << kSubBits;

  static std::size_t Index(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - kSubBits;
    return static_cast<std::size_t>((static_cast<std::uint64_t>(shift + 1) << kSubBits) +
                                    ((v >> shift) - kSub));
  }

  static std::uint64_t Midpoint(std::size_t index) {
    if (index < kSub) return index;
    const int shift = static_cast<int>(index >> kSubBits) - 1;
    const std::uint64_t low = ((index & (kSub - 1)) + kSub) << shift;
    return low + ((std::uint64_t{1} << shift) >> 1);
  }

  std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(64 * kSub);
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};
