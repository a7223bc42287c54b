#pragma once
// The way one broadcast reaches every peer, spread over the worker threads.
//
// Every peer belongs to one slice for as long as it lives (by its accept number). A slice is
// served by one turn at a time, on a worker thread, and takes the broadcasts in the order they
// were queued, so each peer gets every frame once, and in the one order that every other peer gets
// them; different slices go out on different cores at once. A turn serves a bounded number of
// broadcasts and writes to each of its peers once, at its end; what is left waits for the next
// turn, behind whatever else the workers have to do. Within a slice, the peer served first moves
// on from one broadcast to the next, so that no panel is always the last to hear a call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "websocket/asio.h"
#include "websocket/outbound.h"
#include "websocket/room_pace.h"

namespace painel {

class WebSocketConnection;

class FanOut {
 public:
  using Peer = std::shared_ptr<WebSocketConnection>;
  /// The peers a broadcast reaches, one list per slice, each in accept order.
  struct Targets {
    std::vector<std::vector<Peer>> slices;
    std::size_t count = 0;  // every slice together
    /// The pace of their room, told what waits for them. The room outlives every queued
    /// broadcast: each is queued for a slice with a peer, and each peer keeps its room.
    RoomPace* pace = nullptr;
  };
  /// Broadcasts one turn serves at most: as many frames as one system call hands a peer.
  static constexpr std::size_t kTurn = 128;

  /// Starts afresh with `slices` slices (at least 1), whose turns run on `io`'s threads; nothing
  /// may be queued or served meanwhile.
  void Reset(std::size_t slices, asio::io_context& io);
  std::size_t SliceCount() const { return slices_.size(); }
  /// The slice of the peer with accept number `id`: the same for its whole life.
  std::size_t SliceOf(std::uint64_t id) const { return static_cast<std::size_t>(id % slices_.size()); }

  /// Queues `frame` for `targets` in every slice, and posts a turn of each slice that was idle.
  /// Callers queue under one lock of their own, so that every slice sees the broadcasts in the
  /// same order, and only while the io_context runs.
  void Queue(SharedFrame frame, std::shared_ptr<const Targets> targets);
  /// Queues `peer`'s last frame (QueueLast on the peer) in its slice, behind every broadcast
  /// queued for it before, under the same lock as those.
  void QueueLast(Peer peer, SharedFrame frame, bool end_after);
  /// Drops what is queued (the server has stopped: the peers are gone).
  void Clear();
  /// What every slice's queue holds now, in memory; any thread.
  std::size_t WaitingCost() const { return waiting_cost_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    SharedFrame frame;
    std::shared_ptr<const Targets> targets;  // null: `frame` is the last of `last_of`
    Peer last_of;
    bool end_after = false;
  };
  /// Puts `pending` in line in slice `s`; true when the slice was idle. The caller holds mutex_.
  bool QueueLocked(std::size_t s, Pending pending);
  /// One turn of slice `s`, on a worker: hands its oldest queued broadcasts to its peers, then
  /// writes to each peer what the turn gave it, and posts the next turn when some are left. Only
  /// one turn of a slice is due or runs at a time.
  void Serve(std::size_t s);
  void PostTurn(std::size_t s);
  struct Slice {
    std::deque<Pending> pending;  // guarded by mutex_
    bool serving = false;         // guarded by mutex_: a turn is due or running
    std::uint64_t turn = 0;       // the running turn's: broadcasts served, for the starting peer
  };
  /// Takes what `broadcast` costs off what waits; the caller holds mutex_.
  void Forget(const Pending& broadcast);
  /// What a queued broadcast costs in memory beyond its frame's bytes.
  static constexpr std::size_t kPendingOverhead = 64;

  std::mutex mutex_;
  std::vector<Slice> slices_;
  asio::io_context* io_ = nullptr;
  std::atomic<std::size_t> waiting_cost_{0};  // written under mutex_
};

/// Where a broadcast's turn `turn` starts in a list of `n` peers (n > 0): spread evenly over the
/// list from one turn to the next (golden-ratio steps), so every peer is early as often as late.
std::size_t FirstServed(std::uint64_t turn, std::size_t n);

}  // namespace painel
