#pragma once
// The way one broadcast reaches every peer, spread over the worker threads.
//
// Every peer belongs to one slice for as long as it lives (by its accept number). A slice is
// served by one thread at a time and takes the broadcasts in the order they were queued, so each
// peer gets every frame once, and in the one order that every other peer gets them; different
// slices go out on different cores at once. Within a slice, the peer served first moves on from
// one broadcast to the next, so that no panel is always the last to hear a call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "websocket/outbound.h"

namespace painel {

class WebSocketConnection;

class FanOut {
 public:
  using Peer = std::shared_ptr<WebSocketConnection>;
  /// The peers a broadcast reaches, one list per slice, each in accept order.
  struct Targets {
    std::vector<std::vector<Peer>> slices;
    std::size_t count = 0;  // every slice together
  };

  /// Starts afresh with `slices` slices (at least 1); nothing may be queued or served meanwhile.
  void Reset(std::size_t slices);
  std::size_t SliceCount() const { return slices_.size(); }
  /// The slice of the peer with accept number `id`: the same for its whole life.
  std::size_t SliceOf(std::uint64_t id) const { return static_cast<std::size_t>(id % slices_.size()); }

  /// Queues `frame` for `targets` in every slice. Callers queue under one lock of their own, so
  /// that every slice sees the broadcasts in the same order. Returns the slices the caller now
  /// serves (they were idle), in order; it must Serve each, or have another thread do it.
  std::vector<std::size_t> Queue(SharedFrame frame, std::shared_ptr<const Targets> targets);
  /// Hands the queued frames of slice `slice` to its peers until none is left; only the thread
  /// that Queue named for it calls it. `gather` (worker threads only): the frames a turn gives one
  /// peer leave in one write, at the end of the turn (or of the read handler that runs it).
  void Serve(std::size_t slice, bool gather);
  /// Drops what is queued (the server has stopped: the peers are gone).
  void Clear();

 private:
  struct Pending {
    SharedFrame frame;
    std::shared_ptr<const Targets> targets;
  };
  struct Slice {
    std::deque<Pending> pending;  // guarded by mutex_
    bool serving = false;         // guarded by mutex_: a thread owns this slice's serving
    std::uint64_t turn = 0;       // its server's: broadcasts served, for the starting peer
  };

  std::mutex mutex_;
  std::vector<Slice> slices_;
};

/// Where a broadcast's turn `turn` starts in a list of `n` peers (n > 0): spread evenly over the
/// list from one turn to the next (golden-ratio steps), so every peer is early as often as late.
std::size_t FirstServed(std::uint64_t turn, std::size_t n);

}  // namespace painel
