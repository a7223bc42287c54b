#include "websocket/rooms.h"

#include <algorithm>
#include <cassert>

#include "websocket/connection.h"

namespace painel {

void RoomTable::SetHistory(std::size_t messages, std::size_t budget) {
  std::vector<std::string> emptied;
  {
    std::lock_guard lock(history_mutex_);
    history_limit_ = messages;
    history_budget_ = budget;
    while (!history_.empty() && history_cost_ > history_budget_) ForgetOldestLocked(emptied);
    std::vector<Room*> rooms;
    for (const KeptMessage& message : history_)
      if (std::find(rooms.begin(), rooms.end(), message.room) == rooms.end()) rooms.push_back(message.room);
    for (Room* room : rooms) {
      while (room->kept.size() > history_limit_) {
        history_cost_ -= Outbound::Cost(*room->kept.front()->frame);
        history_.erase(room->kept.front());
        room->kept.pop_front();
      }
    }
  }
  Tidy(nullptr, emptied);
}

void RoomTable::StartServing(std::size_t slices, asio::io_context& io) {
  fanout_.Reset(slices, io);
  serving_.store(true, std::memory_order_release);
}

Room& RoomTable::RoomOf(const WebSocketConnection& connection) const {
  return connection.room_ ? *connection.room_ : *lobby_;
}

RoomPace& RoomTable::PaceOf(const WebSocketConnection& connection) const { return RoomOf(connection).pace; }

GroupEntry RoomTable::Enter(WebSocketConnection& connection, const std::string& name, const GroupOpener* opener) {
  std::lock_guard lock(rooms_mutex_);
  Room* room = lobby_.get();
  if (On()) {
    const auto it = rooms_.find(name);
    if (it == rooms_.end() && !opener) return GroupEntry::kAbsent;
    room = it != rooms_.end() ? it->second.get() : OpenLocked(name, *opener);
  }
  if (!room) return GroupEntry::kFull;
  if (room->empty_listed) {
    empty_rooms_.erase(room->empty_pos);
    room->empty_listed = false;
  }
  ++room->clients;
  ++room->entered;
  // Rooms off, every client is in the lobby, and holds no share of it.
  if (On()) connection.room_ = rooms_.find(room->name)->second;
  connection.in_room_.store(true, std::memory_order_release);
  // Before its 101 answer is queued: from its first frame on, it paces its own room's senders.
  connection.out_.CountOverMarkIn(&room->pace.OverMark());
  return GroupEntry::kEntered;
}

Room* RoomTable::OpenLocked(std::string_view name, const GroupOpener& opener) {
  if (const auto it = rooms_.find(name); it != rooms_.end()) return it->second.get();
  // An owner takes the place of its own empty rooms only: one clinic never evicts another's history.
  const auto own = [&opener](const Room* room) { return opener.owner.empty() || room->owner == opener.owner; };
  const auto longest_empty = [&]() -> Room* {
    const auto it = std::find_if(empty_rooms_.begin(), empty_rooms_.end(), own);
    return it == empty_rooms_.end() ? nullptr : *it;
  };
  if (opener.limit > 0) {
    std::size_t held = 0;
    for (const auto& entry : rooms_) held += entry.second->owner == opener.owner ? 1 : 0;
    if (held >= opener.limit) {
      Room* free = longest_empty();
      if (!free) return nullptr;
      CloseLocked(*free);
    }
  }
  if (rooms_.size() >= max_rooms_) {
    Room* free = longest_empty();  // the one empty the longest
    if (!free) return nullptr;
    CloseLocked(*free);
  }
  auto room = std::make_shared<Room>(std::string(name), opener.owner);
  Room* opened = room.get();
  rooms_.emplace(opened->name, std::move(room));
  return opened;
}

void RoomTable::CloseLocked(Room& room) {
  {
    std::lock_guard room_lock(room.mutex);
    std::lock_guard lock(history_mutex_);
    for (const auto kept : room.kept) {
      history_cost_ -= Outbound::Cost(*kept->frame);
      history_.erase(kept);
    }
    room.kept.clear();
    room.closed = true;  // a broadcast that found it before keeps nothing in it
  }
  if (room.empty_listed) empty_rooms_.erase(room.empty_pos);
  room.empty_listed = false;
  const auto it = rooms_.find(room.name);
  assert(it != rooms_.end() && it->second.get() == &room && "only an open room closes, and only itself");
  const std::shared_ptr<Room> last = std::move(it->second);  // freed once out of the map, not within its erase
  rooms_.erase(it);
}

void RoomTable::EmptiedLocked(Room& room) {
  if (room.clients != 0 || &room == lobby_.get() || room.empty_listed || room.closed) return;
  bool keeps_nothing = false;
  {
    std::lock_guard lock(history_mutex_);
    keeps_nothing = room.kept.empty();
  }
  if (keeps_nothing) return CloseLocked(room);
  room.empty_pos = empty_rooms_.insert(empty_rooms_.end(), &room);
  room.empty_listed = true;
}

void RoomTable::LeaveRoomLocked(WebSocketConnection& connection) {
  if (!connection.in_room_.load(std::memory_order_relaxed)) return;
  connection.in_room_.store(false, std::memory_order_relaxed);
  Room& room = RoomOf(connection);
  --room.clients;
  EmptiedLocked(room);
}

void RoomTable::Join(WebSocketConnection& connection) {
  Room& room = RoomOf(connection);
  std::lock_guard lock(room.mutex);
  // Under the room's lock, which every broadcast to it takes: every message is either kept, and
  // replayed here, or reaches this connection through the next broadcast's snapshot, never both
  // and never neither, and in order.
  std::size_t count = 0;
  std::size_t bytes = 0;
  {
    std::lock_guard history(history_mutex_);
    for (const auto kept : room.kept) {
      connection.Enqueue(kept->frame);
      bytes += kept->frame->size();
    }
    count = room.kept.size();
  }
  counters_.Replayed(count, bytes);
  room.bytes += bytes;
  connection.room_prev_ = room.last;
  connection.room_next_ = nullptr;
  (room.last ? room.last->room_next_ : room.first) = &connection;
  room.last = &connection;
  ++room.member_count;
  connection.target_ = true;
  member_count_.fetch_add(1, std::memory_order_relaxed);
  room.targets.reset();  // the next broadcast takes a new snapshot
}

bool RoomTable::RemoveMemberLocked(Room& room, WebSocketConnection& connection) {
  if (!connection.target_) return false;
  connection.target_ = false;
  member_count_.fetch_sub(1, std::memory_order_relaxed);
  (connection.room_prev_ ? connection.room_prev_->room_next_ : room.first) = connection.room_next_;
  (connection.room_next_ ? connection.room_next_->room_prev_ : room.last) = connection.room_prev_;
  connection.room_prev_ = connection.room_next_ = nullptr;
  --room.member_count;
  room.targets.reset();  // and lets go of a connection that has gone
  return true;
}

void RoomTable::Leave(WebSocketConnection& connection) {
  Room& room = RoomOf(connection);
  {
    std::lock_guard lock(room.mutex);
    RemoveMemberLocked(room, connection);
  }
  std::lock_guard lock(rooms_mutex_);
  LeaveRoomLocked(connection);
}

bool RoomTable::LeaveWithLast(WebSocketConnection& connection, SharedFrame last, bool end_after) {
  Room& room = RoomOf(connection);
  bool queued = false;
  {
    std::lock_guard lock(room.mutex);
    // The room's broadcasts queue under this lock: whatever the fan-out holds for it is ahead of
    // its last frame.
    if (RemoveMemberLocked(room, connection) && serving_.load(std::memory_order_acquire)) {
      fanout_.QueueLast(connection.shared_from_this(), last, end_after);
      queued = true;
    }
  }
  {
    std::lock_guard lock(rooms_mutex_);
    LeaveRoomLocked(connection);
  }
  return !queued && connection.out_.PushLast(std::move(last), end_after);
}

std::shared_ptr<Room> RoomTable::Find(std::string_view name, bool open, bool& opened) {
  opened = false;
  if (!On()) return lobby_;
  std::lock_guard lock(rooms_mutex_);
  const auto it = rooms_.find(name);
  if (it != rooms_.end()) return it->second;
  // A room nobody here is in (a message from another server) is opened for its history, where
  // there is a place.
  if (!open || OpenLocked(name, {}) == nullptr) return nullptr;
  opened = true;
  return rooms_.find(name)->second;
}

std::unique_lock<std::mutex> RoomTable::LockOpen(std::string_view name, bool open, bool& opened,
                                                std::shared_ptr<Room>& room) {
  for (;;) {
    room = Find(name, open, opened);
    if (!room) return {};
    std::unique_lock lock(room->mutex);
    // Closed since it was found (its clients gone, its place taken): whoever joins the room of
    // that name from now on joins another, which the message must reach.
    if (!room->closed) return lock;
  }
}

void RoomTable::Tidy(Room* opened, const std::vector<std::string>& emptied) {
  if (!opened && emptied.empty()) return;
  std::lock_guard lock(rooms_mutex_);
  // Opened for its history only: its place goes to a room a client asks for, as an empty one's.
  // Still in the map: a room with no clients and not listed as empty is closed by nobody else.
  if (opened) EmptiedLocked(*opened);
  for (const std::string& name : emptied) {
    const auto it = rooms_.find(name);
    if (it == rooms_.end() || !it->second->empty_listed) continue;
    bool keeps_nothing = false;
    {
      std::lock_guard history(history_mutex_);
      keeps_nothing = it->second->kept.empty();
    }
    // An empty room is kept only for its messages.
    if (keeps_nothing) CloseLocked(*it->second);
  }
}

void RoomTable::Broadcast(SharedFrame frame, bool remember, std::string_view room_name) {
  const bool keeps = remember && history_limit_ > 0;
  bool opened = false;
  std::shared_ptr<Room> room;
  std::unique_lock lock = LockOpen(room_name, keeps, opened, room);
  const bool serving = serving_.load(std::memory_order_acquire);
  if (!room) {
    if (serving) counters_.Relayed(0, frame->size());
    return;
  }
  std::size_t reached = 0;
  std::vector<std::string> emptied;
  ++room->messages;
  if (keeps) {
    std::lock_guard history(history_mutex_);
    RememberLocked(*room, frame, emptied);
  }
  // With no members no turn is posted: once every connection has left, which a stop waits for,
  // nothing reaches the workers any more.
  if (serving && room->member_count != 0) {
    if (!room->targets) {
      // Taken when a broadcast follows a change, not at each change: a burst of connections
      // costs one pass over the room instead of a copy of the list per connection.
      auto snapshot = std::make_shared<FanOut::Targets>();
      snapshot->slices.resize(fanout_.SliceCount());
      for (WebSocketConnection* c = room->first; c; c = c->room_next_)
        snapshot->slices[fanout_.SliceOf(c->id_)].push_back(c->shared_from_this());
      snapshot->count = room->member_count;
      snapshot->pace = &room->pace;
      room->targets = std::move(snapshot);
    }
    reached = room->targets->count;
    room->bytes += reached * frame->size();
    // Queued under the room's lock: every slice takes the room's broadcasts in this one order.
    fanout_.Queue(frame, room->targets);
  }
  lock.unlock();
  Tidy(opened ? room.get() : nullptr, emptied);
  if (serving) counters_.Relayed(reached, frame->size());
}

void RoomTable::Remember(SharedFrame frame, std::string_view room_name) {
  if (history_limit_ == 0) return;
  bool opened = false;
  std::shared_ptr<Room> room;
  std::unique_lock lock = LockOpen(room_name, true, opened, room);
  if (!room) return;
  std::vector<std::string> emptied;
  {
    std::lock_guard history(history_mutex_);
    RememberLocked(*room, std::move(frame), emptied);
  }
  lock.unlock();
  Tidy(opened ? room.get() : nullptr, emptied);
}

void RoomTable::RememberLocked(Room& room, SharedFrame frame, std::vector<std::string>& emptied) {
  // Counted as a joining peer's queue counts it, so that the replay always fits in its budget;
  // a message that alone would not fit is not kept: the older ones stay.
  const std::size_t cost = Outbound::Cost(*frame);
  if (room.closed || cost > history_budget_) return;
  history_cost_ += cost;
  room.kept.push_back(history_.insert(history_.end(), KeptMessage{std::move(frame), &room}));
  if (room.kept.size() > history_limit_) {
    history_cost_ -= Outbound::Cost(*room.kept.front()->frame);
    history_.erase(room.kept.front());
    room.kept.pop_front();
  }
  while (history_cost_ > history_budget_) ForgetOldestLocked(emptied);
}

void RoomTable::ForgetOldestLocked(std::vector<std::string>& emptied) {
  Room& room = *history_.front().room;
  history_cost_ -= Outbound::Cost(*history_.front().frame);
  history_.pop_front();
  room.kept.pop_front();  // its oldest is every room's oldest
  if (room.kept.empty() && &room != lobby_.get()) emptied.push_back(room.name);
}

std::vector<RoomSample> RoomTable::Samples() const {
  std::lock_guard lock(rooms_mutex_);
  std::vector<RoomSample> rooms;
  rooms.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_) {
    std::lock_guard room_lock(room->mutex);
    rooms.push_back({room->name, room->member_count, room->messages, room->bytes, room->entered});
  }
  std::sort(rooms.begin(), rooms.end(), [](const RoomSample& a, const RoomSample& b) { return a.name < b.name; });
  return rooms;
}

// The fan-out.

std::size_t FirstServed(std::uint64_t turn, std::size_t n) {
  // The fractional parts of turn / golden ratio, in 53 bits: a sequence that fills [0, 1) evenly.
  const double fraction = static_cast<double>((turn * 0x9E3779B97F4A7C15ull) >> 11) * 0x1p-53;
  return std::min(n - 1, static_cast<std::size_t>(fraction * static_cast<double>(n)));
}

void FanOut::Reset(std::size_t slices, asio::io_context& io) {
  std::lock_guard lock(mutex_);
  io_ = &io;
  slices_ = std::vector<Slice>(slices == 0 ? 1 : slices);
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
  if (broadcast.targets && broadcast.targets->pace) broadcast.targets->pace->RemoveWaiting(broadcast.frame->size() + kPendingOverhead);
}

void FanOut::Clear() {
  std::lock_guard lock(mutex_);
  for (Slice& slice : slices_) {
    for (const Pending& broadcast : slice.pending) Forget(broadcast);
    slice.pending.clear();
    slice.serving = false;
  }
}

}  // namespace painel
