#include "websocket/server.h"

#include <algorithm>
#include <cassert>

namespace painel {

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

std::vector<ConnectionInfo> WebSocketServer::ConnectionSnapshot(std::size_t limit) const {
  // Only the pointers under the registry lock, which every accept and disconnect needs: an
  // operator's page that reads a thousand clients never holds up a new panel.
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
      // In a room from before its upgrade's answer on, and only a room's are copied.
      if (!connection->in_room_.load(std::memory_order_acquire) || !in_view(connection->RoomName())) continue;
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
                        connection->shown_as_sender_.load(std::memory_order_relaxed), connection->out_.QueuedCost(),
                        upgraded ? std::string(connection->RoomName()) : std::string()});
  }
  return snapshot;
}

}  // namespace painel
