#pragma once
// Where a client's message goes: the server hands it to the broker (this server alone, or Redis
// with "Redis", so that every server relays it in the same order), and the broker to the relay,
// which logs it and sends it to every client of the sender's room on this server.

#include <memory>
#include <span>
#include <string_view>

#include "core/broker.h"
#include "core/config.h"
#include "core/server_log.h"
#include "websocket/server.h"

namespace painel {

class CallRelay {
 public:
  /// With "Redis" set, a Redis broker (throws ConfigError for a bad URL), which connects only once
  /// started; without, the local one. Every message a client of `server` sends goes to the broker,
  /// and every call the broker hands back is logged and broadcast to every upgraded client of its
  /// room (the sender included; with rooms off, every client). `server` and `log` outlive the relay.
  CallRelay(WebSocketServer& server, ServerLog& log, const Config& config);
  /// Stops the broker: what it holds on the way reaches this server's clients first.
  ~CallRelay();
  CallRelay(const CallRelay&) = delete;
  CallRelay& operator=(const CallRelay&) = delete;

  /// The broker starts in the background: Redis down never stops a start.
  void Start();
  /// The broker stops; what it holds on the way is relayed first.
  void Stop();

  /// Null without "Redis".
  const RedisBackplane* Backplane() const { return backplane_; }

 private:
  /// The broker's handler: logs each call as sent by its sender (on this server or another) and
  /// broadcasts it to the clients of this server, in the order given.
  void Relay(std::span<const Call> calls);

  WebSocketServer& server_;
  ServerLog& log_;
  const RedisBackplane* backplane_ = nullptr;  // the Redis broker's, while it lives
  std::unique_ptr<Broker> broker_;
};

}  // namespace painel
