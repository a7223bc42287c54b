#pragma once
// The groups that broadcasts reach: with rooms on, one per upgrade path ("/triagem"), each with its
// members, its kept messages and its senders' pace; with rooms off, the lobby, which every client
// enters. Each room has a lock of its own, so that a call in one room never waits for another's.
//
// Locks, always taken in this order, each only for the fields it guards:
//   rooms_mutex_    the map, the list of empty rooms, each room's `clients`, `entered`, `empty_*`;
//   Room::mutex     the room's members and snapshot, and the order its broadcasts are queued in;
//   history_mutex_  every room's kept messages, in one list, within the one budget.
// A connection's queue lock (WebSocketServer::OutMutexFor) may be taken under any of them.
//
// The fan-out: the way one broadcast reaches every member, spread over the worker threads.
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
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "websocket/asio.h"
#include "websocket/http_types.h"
#include "websocket/room.h"
#include "websocket/server_counters.h"
#include "websocket/upgrade.h"

namespace painel {

class WebSocketConnection;

class FanOut {
 public:
  using Peer = std::shared_ptr<WebSocketConnection>;
  using Targets = BroadcastTargets;
  /// Broadcasts one turn serves at most: as many frames as one system call hands a peer.
  static constexpr std::size_t kTurn = 128;

  /// Starts afresh with `slices` slices (at least 1), whose turns run on `io`'s threads; nothing
  /// may be queued or served meanwhile.
  void Reset(std::size_t slices, asio::io_context& io);
  std::size_t SliceCount() const { return slices_.size(); }
  /// The slice of the peer with accept number `id`: the same for its whole life.
  std::size_t SliceOf(std::uint64_t id) const { return static_cast<std::size_t>(id % slices_.size()); }

  /// Queues `frame` for `targets` in every slice, and posts a turn of each slice that was idle.
  /// A room's broadcasts are queued under its lock, so that every slice sees them in one order,
  /// and only while the io_context runs.
  void Queue(SharedFrame frame, std::shared_ptr<const Targets> targets);
  /// Queues `peer`'s last frame (QueueLast on the peer) in its slice, behind every broadcast
  /// queued for it before, under the same lock as those.
  void QueueLast(Peer peer, SharedFrame frame, bool end_after);
  /// Drops what is queued (the server has stopped: the peers are gone).
  void Clear();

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
  /// Takes what `broadcast` costs off what waits for its room; the caller holds mutex_.
  void Forget(const Pending& broadcast);
  /// What a queued broadcast costs in memory beyond its frame's bytes.
  static constexpr std::size_t kPendingOverhead = 64;

  std::mutex mutex_;
  std::vector<Slice> slices_;
  asio::io_context* io_ = nullptr;
};

/// Where a broadcast's turn `turn` starts in a list of `n` peers (n > 0): spread evenly over the
/// list from one turn to the next (golden-ratio steps), so every peer is early as often as late.
std::size_t FirstServed(std::uint64_t turn, std::size_t n);

class RoomTable {
 public:
  explicit RoomTable(ServerCounters& counters) : counters_(counters) {}
  RoomTable(const RoomTable&) = delete;
  RoomTable& operator=(const RoomTable&) = delete;

  /// As WebSocketServer::SetHistory and SetRooms; before activation.
  void SetHistory(std::size_t messages, std::size_t budget);
  void SetRooms(std::size_t max_rooms) { max_rooms_ = max_rooms; }
  bool On() const { return max_rooms_ > 0; }

  /// Broadcasts reach members from now on, in `slices` slices whose turns run on `io`.
  void StartServing(std::size_t slices, asio::io_context& io);
  /// Broadcasts reach nobody from now on (a stop began).
  void StopServing() { serving_.store(false, std::memory_order_release); }
  /// Drops what the fan-out holds: the workers are gone.
  void Clear() { fanout_.Clear(); }

  /// `connection` enters the room `name`, opened as `opener` when needed (null: it may open none);
  /// kFull when that would pass a bound, kAbsent when it may open none.
  GroupEntry Enter(WebSocketConnection& connection, const std::string& name, const GroupOpener* opener);
  /// From now on broadcasts reach `connection` (upgraded), after its room's kept messages.
  void Join(WebSocketConnection& connection);
  /// From now on broadcasts pass `connection` by (closing or gone), and it leaves its room.
  void Leave(WebSocketConnection& connection);
  /// The same for a connection that is ending with `last` (Outbound::PushLast): queued behind
  /// every broadcast that reaches it still. True when the caller must start the strand's write.
  bool LeaveWithLast(WebSocketConnection& connection, SharedFrame last, bool end_after);

  /// `frame` to every member of `room_name` (with rooms off, the lobby's); `remember`: kept for
  /// the history too. Counted as relayed while serving.
  void Broadcast(SharedFrame frame, bool remember, std::string_view room_name);
  /// `frame` kept for the history of `room_name` only.
  void Remember(SharedFrame frame, std::string_view room_name);

  /// Members of every room.
  std::size_t MemberCount() const { return member_count_.load(std::memory_order_relaxed); }
  /// The rooms that exist now (rooms on), by name.
  std::vector<RoomSample> Samples() const;
  /// The pace of `connection`'s room: its own, or with rooms off the lobby's. Set once it has
  /// entered its room.
  RoomPace& PaceOf(const WebSocketConnection& connection) const;

 private:
  /// The room `name` (rooms off: the lobby), found or (`open`) opened for its history; null when
  /// there is none. `opened` tells that it was opened now.
  std::shared_ptr<Room> Find(std::string_view name, bool open, bool& opened);
  /// The same, under its lock, and open still.
  std::unique_lock<std::mutex> LockOpen(std::string_view name, bool open, bool& opened, std::shared_ptr<Room>& room);
  /// A room opened for its history only is listed as empty, or closed when it kept nothing; and
  /// the rooms that kept messages for no client and have lost them are closed.
  void Tidy(Room* opened, const std::vector<std::string>& emptied);
  // Under rooms_mutex_:
  Room* OpenLocked(std::string_view name, const GroupOpener& opener);
  void CloseLocked(Room& room);
  void EmptiedLocked(Room& room);
  void LeaveRoomLocked(WebSocketConnection& connection);
  // Under the room's mutex:
  /// True when `connection` was a member until now.
  bool RemoveMemberLocked(Room& room, WebSocketConnection& connection);
  // Under history_mutex_:
  /// Keeps `frame` for `room`; the names of empty rooms whose last kept message went go in `emptied`.
  void RememberLocked(Room& room, SharedFrame frame, std::vector<std::string>& emptied);
  void ForgetOldestLocked(std::vector<std::string>& emptied);

  /// The room `connection` entered: its own, or with rooms off the lobby (set before its upgrade).
  Room& RoomOf(const WebSocketConnection& connection) const;

  ServerCounters& counters_;
  std::size_t max_rooms_ = 0;              // 0: rooms off; set before activation
  std::size_t history_limit_ = 0;          // messages per room; 0: off; set before activation
  std::size_t history_budget_ = 0;         // what the replay may cost a joining peer's queue
  std::atomic<bool> serving_{false};
  std::atomic<std::size_t> member_count_{0};

  mutable std::mutex rooms_mutex_;
  const std::shared_ptr<Room> lobby_ = std::make_shared<Room>(std::string());  // rooms off: every client's
  std::unordered_map<std::string_view, std::shared_ptr<Room>> rooms_;  // rooms on
  std::list<Room*> empty_rooms_;           // the longest empty first

  std::mutex history_mutex_;
  KeptMessages history_;                   // every room's, oldest first
  std::size_t history_cost_ = 0;           // Outbound::Cost of history_

  FanOut fanout_;                          // each room queues under its own lock, in its one order
};

}  // namespace painel
