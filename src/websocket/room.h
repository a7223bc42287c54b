#pragma once
// A room: the clients that hear each other's messages, and the messages kept for those who join.
// With rooms off the server has one, without a name, that every client enters.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/outbound.h"
#include "websocket/room_pace.h"

namespace painel {

class WebSocketConnection;
struct Room;

/// The members a broadcast reaches, one list per fan-out slice, each in the order they joined.
struct BroadcastTargets {
  std::vector<std::vector<std::shared_ptr<WebSocketConnection>>> slices;
  std::size_t count = 0;  // every slice together
  /// The pace of their room, told what waits for them. The room outlives every queued
  /// broadcast: each is queued for a slice with a peer, and each peer keeps its room.
  RoomPace* pace = nullptr;
};

/// One kept message, in the order of every room's together (the oldest goes first when the
/// history's budget is spent).
struct KeptMessage {
  SharedFrame frame;
  Room* room;
};
using KeptMessages = std::list<KeptMessage>;

/// Each field is guarded as Rooms says (rooms_mutex_, `mutex`, history_mutex_), but `name` and
/// `owner`, which never change, and `pace`, which is safe from any thread.
struct Room {
  explicit Room(std::string room_name, std::string room_owner = {})
      : name(std::move(room_name)), owner(std::move(room_owner)) {}
  const std::string name;   // "" the room without a name
  const std::string owner;  // who opened it (GroupOpener); "" anyone

  std::mutex mutex;
  /// Upgraded clients that broadcasts reach, in the order they joined, linked through the
  /// connections themselves (an idle panel pays no list node): each leaves before it is freed.
  WebSocketConnection* first = nullptr;            // mutex
  WebSocketConnection* last = nullptr;             // mutex
  std::size_t member_count = 0;                    // mutex
  std::shared_ptr<const BroadcastTargets> targets;  // mutex; members by slice; null: take it anew
  std::uint64_t messages = 0;                      // mutex; relayed to it since it was opened
  std::uint64_t bytes = 0;                         // mutex; of frames handed to its clients, replays included

  /// Clients that entered: members and those whose 101 answer is on its way. A room with none is
  /// empty: it stays only for its kept messages, while no new room needs its place.
  std::size_t clients = 0;                         // rooms_mutex_
  std::uint64_t entered = 0;                       // rooms_mutex_; clients that entered it since it opened
  bool empty_listed = false;                       // rooms_mutex_; in the list of empty rooms
  std::list<Room*>::iterator empty_pos;            // rooms_mutex_; there, when empty_listed

  std::deque<KeptMessages::iterator> kept;         // history_mutex_; its kept messages, oldest first
  bool closed = false;                             // written under rooms_mutex_, `mutex` and history_mutex_,
                                                   // read under any: out of the map, it takes nothing more

  RoomPace pace;                                   // its senders' pace, set by its own readers
};

}  // namespace painel
