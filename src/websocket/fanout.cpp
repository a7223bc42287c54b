#include "websocket/fanout.h"

#include <algorithm>

#include "websocket/connection.h"

namespace painel {

std::size_t FirstServed(std::uint64_t turn, std::size_t n) {
  // The fractional parts of turn / golden ratio, in 53 bits: a sequence that fills [0, 1) evenly.
  const double fraction = static_cast<double>((turn * 0x9E3779B97F4A7C15ull) >> 11) * 0x1p-53;
  // Turns 0, 1, 2 and 3 give fractions of about 0, 0.618, 0.236 and 0.854, so a list of 10 starts
  // at 0, 6, 2 and 8. The cap covers a product that rounds up to n.
  return std::min(n - 1, static_cast<std::size_t>(fraction * static_cast<double>(n)));
}

void FanOut::Reset(std::size_t slices, asio::io_context& io) {
  std::lock_guard lock(mutex_);
  io_ = &io;
  slices_ = std::vector<Slice>(slices == 0 ? 1 : slices);
  waiting_cost_ = 0;
}

void FanOut::Queue(SharedFrame frame, std::shared_ptr<const Targets> targets) {
  std::lock_guard lock(mutex_);
  for (std::size_t s = 0; s < slices_.size(); ++s) {
    if (s >= targets->slices.size() || targets->slices[s].empty()) continue;
    // Each slice's turn on a worker: a large room goes out on every core, and a burst of
    // broadcasts queued meanwhile goes out with it, in one write per peer.
    if (QueueLocked(s, {frame, targets, nullptr, false})) PostTurn(s);
  }
}

void FanOut::QueueLast(Peer peer, SharedFrame frame, bool end_after) {
  const std::size_t s = SliceOf(peer->Id());
  std::lock_guard lock(mutex_);
  if (QueueLocked(s, {std::move(frame), nullptr, std::move(peer), end_after})) PostTurn(s);
}

void FanOut::PostTurn(std::size_t s) {
  // The rest waits in line behind whatever else the workers have to do.
  asio::post(*io_, [this, s] { Serve(s); });
}

bool FanOut::QueueLocked(std::size_t s, Pending pending) {
  Slice& slice = slices_[s];
  waiting_cost_ += pending.frame->size() + kPendingOverhead;
  if (pending.targets && pending.targets->pace) pending.targets->pace->AddWaiting(pending.frame->size() + kPendingOverhead);
  slice.pending.push_back(std::move(pending));
  if (slice.serving) return false;  // the turn due takes this one too, after those before it
  slice.serving = true;
  return true;
}

void FanOut::Serve(std::size_t s) {
  std::vector<Pending> work;
  Slice& slice = slices_[s];
  {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(slice.pending.size(), kTurn);
    work.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Forget(slice.pending.front());
      work.push_back(std::move(slice.pending.front()));
      slice.pending.pop_front();
    }
  }
  WebSocketConnection::Writers writers;
  for (const Pending& broadcast : work) {
    if (!broadcast.targets) {
      broadcast.last_of->QueueLast(broadcast.frame, broadcast.end_after);
      continue;
    }
    const auto& peers = broadcast.targets->slices[s];
    const std::size_t n = peers.size();
    const std::size_t first = FirstServed(slice.turn++, n);
    for (std::size_t i = first; i < n; ++i) peers[i]->Enqueue(broadcast.frame, &writers);
    for (std::size_t i = 0; i < first; ++i) peers[i]->Enqueue(broadcast.frame, &writers);
  }
  // Every frame this turn gave a peer leaves in one write.
  for (const auto& peer : writers) peer->WriteWithoutWaiting();
  std::lock_guard lock(mutex_);
  slice.serving = !slice.pending.empty();
  if (slice.serving) PostTurn(s);
}

void FanOut::Forget(const Pending& broadcast) {
  waiting_cost_ -= broadcast.frame->size() + kPendingOverhead;
  if (broadcast.targets && broadcast.targets->pace) broadcast.targets->pace->RemoveWaiting(broadcast.frame->size() + kPendingOverhead);
}

void FanOut::Clear() {
  std::lock_guard lock(mutex_);
  for (Slice& slice : slices_) {
    for (const Pending& broadcast : slice.pending) Forget(broadcast);
    slice.pending.clear();
    slice.serving = false;
  }
  waiting_cost_ = 0;
}

}  // namespace painel
