#pragma once
// What the server counts for its operators. Relaxed atomics: a counter is read now and then by a
// scrape and never orders anything, so the relay path pays one uncontended add and no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace painel {

class ServerCounters {
 public:
  /// Close codes counted one by one; any other code is counted as kOtherClose.
  static constexpr std::array<std::uint16_t, 10> kCloseCodes = {1000, 1001, 1002, 1005, 1007, 1008,
                                                                1009, 1011, 3000, 4000};
  static constexpr std::uint16_t kOtherClose = 0;

  void Accepted() { Add(accepted_, 1); }
  /// One message relayed to `targets` clients as `frame_bytes` on the wire each.
  void Relayed(std::size_t targets, std::size_t frame_bytes) {
    Add(relayed_, 1);
    Add(deliveries_, targets);
    Add(sent_bytes_, targets * frame_bytes);
  }
  /// A joining client was sent `frames` kept messages, `bytes` on the wire in all.
  void Replayed(std::size_t frames, std::size_t bytes) {
    Add(deliveries_, frames);
    Add(sent_bytes_, bytes);
  }
  void Received(std::size_t bytes) { Add(received_bytes_, bytes); }
  void Dropped() { Add(dropped_, 1); }
  /// A close frame the server sent with `code` (1005: an empty one, answering a close without code).
  void Closed(std::uint16_t code) { Add(closes_[CloseSlot(code)], 1); }
  /// An upgrade from an origin "Origens" does not allow: 403. Admission counts its own refusals.
  void RefusedOrigin() { Add(refused_origin_, 1); }

  std::uint64_t AcceptedCount() const { return Get(accepted_); }
  std::uint64_t RelayedCount() const { return Get(relayed_); }
  std::uint64_t DeliveryCount() const { return Get(deliveries_); }
  std::uint64_t SentBytes() const { return Get(sent_bytes_); }
  std::uint64_t ReceivedBytes() const { return Get(received_bytes_); }
  std::uint64_t DroppedCount() const { return Get(dropped_); }
  std::uint64_t RefusedOriginCount() const { return Get(refused_origin_); }
  /// Every close code seen so far with its count; kOtherClose for the codes not listed.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> Closes() const {
    std::vector<std::pair<std::uint16_t, std::uint64_t>> closes;
    for (std::size_t i = 0; i < closes_.size(); ++i)
      if (const auto n = Get(closes_[i])) closes.emplace_back(i < kCloseCodes.size() ? kCloseCodes[i] : kOtherClose, n);
    return closes;
  }

 private:
  using Counter = std::atomic<std::uint64_t>;
  static void Add(Counter& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
  static std::uint64_t Get(const Counter& counter) { return counter.load(std::memory_order_relaxed); }
  static std::size_t CloseSlot(std::uint16_t code) {
    // Application codes are counted by their range's first code: their meaning is the peer's.
    if (code >= 3000 && code < 4000) code = 3000;
    if (code >= 4000 && code < 5000) code = 4000;
    for (std::size_t i = 0; i < kCloseCodes.size(); ++i)
      if (kCloseCodes[i] == code) return i;
    return kCloseCodes.size();
  }

  // Apart from each other: the relay path's counters are touched by every worker at once.
  alignas(64) Counter relayed_{0};
  Counter deliveries_{0};
  Counter sent_bytes_{0};
  alignas(64) Counter received_bytes_{0};
  alignas(64) Counter accepted_{0};
  Counter dropped_{0};
  std::array<Counter, kCloseCodes.size() + 1> closes_{};
  Counter refused_origin_{0};
};

}  // namespace painel
