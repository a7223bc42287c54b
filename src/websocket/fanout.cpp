#include "websocket/fanout.h"

#include <algorithm>

#include "websocket/connection.h"

namespace painel {

std::size_t FirstServed(std::uint64_t turn, std::size_t n) {
  // The fractional parts of turn / golden ratio, in 53 bits: a sequence that fills [0, 1) evenly.
  const double fraction = static_cast<double>((turn * 0x9E3779B97F4A7C15ull) >> 11) * 0x1p-53;
  return std::min(n - 1, static_cast<std::size_t>(fraction * static_cast<double>(n)));
}

void FanOut::Reset(std::size_t slices) {
  std::lock_guard lock(mutex_);
  slices_ = std::vector<Slice>(slices == 0 ? 1 : slices);
}

std::vector<std::size_t> FanOut::Queue(SharedFrame frame, std::shared_ptr<const Targets> targets) {
  std::vector<std::size_t> claimed;
  std::lock_guard lock(mutex_);
  for (std::size_t s = 0; s < slices_.size(); ++s) {
    if (s >= targets->slices.size() || targets->slices[s].empty()) continue;
    Slice& slice = slices_[s];
    slice.pending.push_back({frame, targets});
    if (slice.serving) continue;  // its server takes this one too, after those before it
    slice.serving = true;
    claimed.push_back(s);
  }
  return claimed;
}

void FanOut::Serve(std::size_t s, bool gather) {
  std::deque<Pending> work;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      Slice& slice = slices_[s];
      if (slice.pending.empty()) {
        slice.serving = false;
        return;
      }
      work.swap(slice.pending);
    }
    auto turn = [&] {
      for (const Pending& broadcast : work) {
        const auto& peers = broadcast.targets->slices[s];
        const std::size_t n = peers.size();
        const std::size_t first = FirstServed(slices_[s].turn++, n);
        for (std::size_t i = first; i < n; ++i) peers[i]->Enqueue(broadcast.frame);
        for (std::size_t i = 0; i < first; ++i) peers[i]->Enqueue(broadcast.frame);
      }
    };
    if (gather)
      WebSocketConnection::Gathered(turn);
    else
      turn();
    work.clear();
  }
}

void FanOut::Clear() {
  std::lock_guard lock(mutex_);
  for (Slice& slice : slices_) {
    slice.pending.clear();
    slice.serving = false;
  }
}

}  // namespace painel
