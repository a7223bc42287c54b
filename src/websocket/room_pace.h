#pragma once
// How fast the senders of one room may go: set by the readers of that room alone, so that a panel
// behind in one room never delays a call in another.

#include <atomic>
#include <chrono>
#include <cstddef>

namespace painel {

/// Any thread. A room's members count themselves in `over_mark` (their Outbound does) and hold the
/// room's senders (HoldUntil); the fan-out counts what it still has to hand the room's members.
class RoomPace {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  /// How often a held sender looks again whether it may read.
  static constexpr std::chrono::milliseconds kRecheck{5};

  /// A member that still reads is behind: the room's senders wait before their next read until it
  /// has caught up or `until` has passed (it has stopped reading then). A zero time does nothing.
  void HoldUntil(TimePoint until) {
    if (until == TimePoint{}) return;
    const auto ticks = until.time_since_epoch().count();
    auto held = held_until_.load(std::memory_order_relaxed);
    while (held < ticks && !held_until_.compare_exchange_weak(held, ticks, std::memory_order_relaxed)) {
    }
  }
  /// How long a sender of the room that has just relayed a message waits before it looks again
  /// whether it may read; zero when it may read now. `hold_above`: past this much waiting in the
  /// fan-out for the room, its senders wait for the workers too.
  std::chrono::nanoseconds HeldFor(std::size_t hold_above) const {
    const bool backlog = waiting_.load(std::memory_order_relaxed) > hold_above;
    if (!backlog && over_mark_.load(std::memory_order_relaxed) == 0) return {};  // no clock read
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!backlog && now >= held_until_.load(std::memory_order_relaxed)) return {};
    return kRecheck;
  }

  /// Members whose queue is over its hold mark now.
  std::atomic<std::size_t>& OverMark() { return over_mark_; }
  /// What the fan-out holds for the room's members and has not handed them yet, in memory.
  void AddWaiting(std::size_t cost) { waiting_.fetch_add(cost, std::memory_order_relaxed); }
  void RemoveWaiting(std::size_t cost) { waiting_.fetch_sub(cost, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> over_mark_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<TimePoint::rep> held_until_{0};  // steady clock ticks
};

}  // namespace painel
