#include "websocket/server.h"

#include <algorithm>
#include <cassert>

namespace painel {

GroupEntry WebSocketServer::EnterRoom(WebSocketConnection& connection, const std::string& name,
                                      const GroupOpener* opener) {
  std::lock_guard lock(registry_mutex_);
  Room* room = lobby_.get();
  if (RoomsOn()) {
    const auto it = rooms_.find(name);
    if (it == rooms_.end() && !opener) return GroupEntry::kAbsent;
    room = it != rooms_.end() ? it->second.get() : OpenRoomLocked(name, *opener);
  }
  if (!room) return GroupEntry::kFull;
  if (room->empty_listed) {
    empty_rooms_.erase(room->empty_pos);
    room->empty_listed = false;
  }
  ++room->clients;
  ++room->entered;
  // Rooms off, every client is in the lobby, and holds no share of it.
  if (RoomsOn()) connection.room_ = rooms_.find(room->name)->second;
  connection.in_room_ = true;
  // Before its 101 answer is queued: from its first frame on, it paces its own room's senders.
  connection.out_.CountOverMarkIn(&room->pace.OverMark());
  return GroupEntry::kEntered;
}

Room* WebSocketServer::OpenRoomLocked(std::string_view name, const GroupOpener& opener) {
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
      CloseRoomLocked(*free);
    }
  }
  if (rooms_.size() >= max_rooms_) {
    Room* free = longest_empty();  // the one empty the longest
    if (!free) return nullptr;
    CloseRoomLocked(*free);
  }
  auto room = std::make_shared<Room>(std::string(name), opener.owner);
  Room* opened = room.get();
  rooms_.emplace(opened->name, std::move(room));
  return opened;
}

void WebSocketServer::CloseRoomLocked(Room& room) {
  for (const auto kept : room.kept) {
    history_cost_ -= Outbound::Cost(*kept->frame);
    history_.erase(kept);
  }
  room.kept.clear();
  if (room.empty_listed) empty_rooms_.erase(room.empty_pos);
  room.empty_listed = false;
  const auto it = rooms_.find(room.name);
  assert(it != rooms_.end() && it->second.get() == &room && "only an open room closes, and only itself");
  const std::shared_ptr<Room> last = std::move(it->second);  // freed once out of the map, not within its erase
  rooms_.erase(it);
}

void WebSocketServer::RoomEmptiedLocked(Room& room) {
  if (room.clients != 0 || &room == lobby_.get()) return;
  if (room.kept.empty()) return CloseRoomLocked(room);
  room.empty_pos = empty_rooms_.insert(empty_rooms_.end(), &room);
  room.empty_listed = true;
}

Room& WebSocketServer::RoomOfLocked(const WebSocketConnection& connection) {
  return connection.room_ ? *connection.room_ : *lobby_;
}

void WebSocketServer::AddTarget(WebSocketConnection& connection) {
  std::lock_guard lock(registry_mutex_);
  Room& room = RoomOfLocked(connection);
  // Under the registry lock: every message is either in the history or reaches this connection
  // through the next broadcast's snapshot, never both and never neither, and in order.
  std::size_t bytes = 0;
  for (const auto kept : room.kept) {
    connection.Enqueue(kept->frame);
    bytes += kept->frame->size();
  }
  counters_.Replayed(room.kept.size(), bytes);
  room.bytes += bytes;
  connection.room_prev_ = room.last;
  connection.room_next_ = nullptr;
  (room.last ? room.last->room_next_ : room.first) = &connection;
  room.last = &connection;
  ++room.member_count;
  connection.target_ = true;
  ++target_count_;
  room.targets.reset();  // the next broadcast takes a new snapshot
}

void WebSocketServer::RemoveTarget(WebSocketConnection& connection) {
  std::lock_guard lock(registry_mutex_);
  RemoveTargetLocked(connection);
}

bool WebSocketServer::LeaveWithLast(WebSocketConnection& connection, SharedFrame last, bool end_after) {
  std::lock_guard lock(registry_mutex_);
  // Broadcasts queue under this lock: whatever the fan-out holds for it is ahead of its last frame.
  if (RemoveTargetLocked(connection) && registering_) {
    fanout_.QueueLast(connection.shared_from_this(), std::move(last), end_after);
    return false;
  }
  return connection.out_.PushLast(std::move(last), end_after);
}

bool WebSocketServer::RemoveTargetLocked(WebSocketConnection& connection) {
  Room& room = RoomOfLocked(connection);
  const bool was_target = connection.target_;
  if (connection.target_) {
    connection.target_ = false;
    --target_count_;
    (connection.room_prev_ ? connection.room_prev_->room_next_ : room.first) = connection.room_next_;
    (connection.room_next_ ? connection.room_next_->room_prev_ : room.last) = connection.room_prev_;
    connection.room_prev_ = connection.room_next_ = nullptr;
    --room.member_count;
    room.targets.reset();  // and lets go of a connection that has gone
  }
  if (connection.in_room_) {
    connection.in_room_ = false;
    --room.clients;
    RoomEmptiedLocked(room);
  }
  return was_target;
}

void WebSocketServer::BroadcastMessage(std::string_view message, std::string_view room) {
  Broadcast(std::make_shared<const Bytes>(EncodeTextFrame(message)), true, room);
}

void WebSocketServer::RememberMessage(std::string_view message, std::string_view room_name) {
  auto frame = std::make_shared<const Bytes>(EncodeTextFrame(message));
  std::lock_guard lock(registry_mutex_);
  if (history_limit_ == 0) return;
  Room* room = lobby_.get();
  if (RoomsOn()) {
    const auto it = rooms_.find(room_name);
    room = it != rooms_.end() ? it->second.get() : OpenRoomLocked(room_name, {});
  }
  if (!room) return;
  RememberLocked(*room, std::move(frame));
  // Opened for its history only: its place goes to a room a client asks for, as an empty one's.
  if (room->clients == 0 && !room->empty_listed) RoomEmptiedLocked(*room);
}

void WebSocketServer::SetHistory(std::size_t messages, std::size_t budget) {
  std::lock_guard lock(registry_mutex_);
  history_limit_ = messages;
  history_budget_ = budget;
  while (!history_.empty() && history_cost_ > history_budget_) ForgetOldestLocked();
  std::vector<Room*> rooms{lobby_.get()};
  for (const auto& entry : rooms_) rooms.push_back(entry.second.get());
  for (Room* room : rooms) {
    while (room->kept.size() > history_limit_) {
      history_cost_ -= Outbound::Cost(*room->kept.front()->frame);
      history_.erase(room->kept.front());
      room->kept.pop_front();
    }
  }
}

void WebSocketServer::SetRooms(std::size_t max_rooms) {
  std::lock_guard lock(registry_mutex_);
  max_rooms_ = max_rooms;
}

void WebSocketServer::RememberLocked(Room& room, SharedFrame frame) {
  // Counted as a joining peer's queue counts it, so that the replay always fits in its budget;
  // a message that alone would not fit is not kept: the older ones stay.
  const std::size_t cost = Outbound::Cost(*frame);
  if (history_limit_ == 0 || cost > history_budget_) return;
  history_cost_ += cost;
  room.kept.push_back(history_.insert(history_.end(), KeptMessage{std::move(frame), &room}));
  if (room.kept.size() > history_limit_) {
    history_cost_ -= Outbound::Cost(*room.kept.front()->frame);
    history_.erase(room.kept.front());
    room.kept.pop_front();
  }
  while (history_cost_ > history_budget_) ForgetOldestLocked();
}

void WebSocketServer::ForgetOldestLocked() {
  Room& room = *history_.front().room;
  history_cost_ -= Outbound::Cost(*history_.front().frame);
  history_.pop_front();
  room.kept.pop_front();  // its oldest is every room's oldest
  // An empty room is kept only for its messages.
  if (room.kept.empty() && room.empty_listed) CloseRoomLocked(room);
}

std::vector<RoomSample> WebSocketServer::Rooms() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<RoomSample> rooms;
  rooms.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_)
    rooms.push_back({room->name, room->member_count, room->messages, room->bytes, room->entered});
  std::sort(rooms.begin(), rooms.end(), [](const RoomSample& a, const RoomSample& b) { return a.name < b.name; });
  return rooms;
}

void WebSocketServer::Broadcast(SharedFrame frame, bool remember, std::string_view room_name) {
  std::size_t reached = 0;
  {
    std::lock_guard lock(registry_mutex_);
    Room* room = lobby_.get();
    if (RoomsOn()) {
      const auto it = rooms_.find(room_name);
      // A room nobody here is in (a message from another server) is opened for its history, where
      // there is a place.
      room = it != rooms_.end() ? it->second.get()
             : remember && history_limit_ > 0 ? OpenRoomLocked(room_name, {}) : nullptr;
    }
    if (!room) {
      if (registering_) counters_.Relayed(0, frame->size());
      return;
    }
    ++room->messages;
    if (remember) RememberLocked(*room, frame);
    if (registering_ && room->member_count != 0) {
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
      // Queued under the registry lock: every slice takes the broadcasts in this one order, and
      // its turns are posted while a stop cannot have taken the workers away.
      fanout_.Queue(frame, room->targets);
    }
    // A room opened just now for its history: listed as empty, or gone when it kept nothing.
    if (room->clients == 0 && !room->empty_listed) RoomEmptiedLocked(*room);
    if (!registering_) return;  // not serving: no peer to reach
  }
  counters_.Relayed(reached, frame->size());
}

RoomPace& WebSocketServer::PaceOf(const WebSocketConnection& connection) const {
  return connection.room_ ? connection.room_->pace : lobby_->pace;
}

void WebSocketServer::ReviewAdmissions() {
  if (!admission_) return;
  // Posted under the lock, while a stop cannot have taken the workers away.
  std::lock_guard lock(registry_mutex_);
  if (!registering_) return;
  for (const auto& connection : connections_) connection->Review();
}

std::size_t WebSocketServer::ConnectionCount() const {
  std::lock_guard lock(registry_mutex_);
  return connections_.size();
}

std::size_t WebSocketServer::UpgradedCount() const {
  std::lock_guard lock(registry_mutex_);
  return target_count_;
}

std::vector<ConnectionInfo> WebSocketServer::ConnectionSnapshot(std::size_t limit) const {
  // Only the pointers under the registry lock, which every broadcast needs: an operator's page
  // that reads a thousand clients never holds up a call.
  std::vector<std::shared_ptr<WebSocketConnection>> connections;
  {
    std::lock_guard lock(registry_mutex_);
    connections.reserve(std::min(limit, connections_.size()));
    for (const auto& connection : connections_) {
      if (connections.size() == limit) break;
      connections.push_back(connection);
    }
  }
  return Describe(connections);
}

std::vector<ConnectionInfo> WebSocketServer::RoomsSnapshot(const std::function<bool(std::string_view room)>& in_view,
                                                          std::size_t limit, std::size_t& in_rooms) const {
  std::vector<std::shared_ptr<WebSocketConnection>> connections;
  in_rooms = 0;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& connection : connections_) {
      // In a room from its upgrade on (in_room_ is set under this lock), and only a room's are copied.
      if (!connection->in_room_ || !in_view(connection->RoomName())) continue;
      if (in_rooms++ < limit) connections.push_back(connection);
    }
  }
  std::vector<ConnectionInfo> snapshot = Describe(connections);
  std::erase_if(snapshot, [](const ConnectionInfo& client) { return !client.upgraded; });  // its 101 is on its way
  return snapshot;
}

std::vector<ConnectionInfo> WebSocketServer::Describe(const std::vector<std::shared_ptr<WebSocketConnection>>& connections) {
  std::vector<ConnectionInfo> snapshot;
  snapshot.reserve(connections.size());
  for (const auto& connection : connections) {
    // The room is set before the upgrade's answer is published: read only once that is seen.
    const bool upgraded = connection->HandshakeResponseQueued();
    snapshot.push_back({connection->peer_ip_, connection->accepted_, upgraded,
                        connection->station_shown_.load(std::memory_order_relaxed), connection->out_.QueuedCost(),
                        upgraded ? std::string(connection->RoomName()) : std::string()});
  }
  return snapshot;
}

}  // namespace painel
