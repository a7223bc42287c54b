#pragma once
// Where a client's message goes: into the log and out to every client of this server, or, with a
// backplane ("Redis"), through Redis first, so that every server relays it in the same order.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "backplane/redis_backplane.h"
#include "core/config.h"
#include "core/server_log.h"
#include "websocket/server.h"

namespace painel {

class CallRelay {
 public:
  /// With "Redis" set, builds the backplane (throws ConfigError for a bad URL); it connects only
  /// once started. `server` and `log` outlive the relay.
  CallRelay(WebSocketServer& server, ServerLog& log, const Config& config);
  /// Stops the backplane: what it holds on the way reaches this server's clients first.
  ~CallRelay();
  CallRelay(const CallRelay&) = delete;
  CallRelay& operator=(const CallRelay&) = delete;

  /// The backplane connects in the background: Redis down never stops a start. Without one,
  /// nothing to do.
  void Start();
  /// The backplane stops; its pending messages are relayed locally first.
  void Stop();

  /// A client's message: logged as sent by `sender` and broadcast to every upgraded client of its
  /// `room` (the sender included; with rooms off, every client), here and, through the backplane,
  /// on every server.
  void Receive(std::string_view sender, std::string_view text, std::string_view room = {});

  /// Null without "Redis".
  const RedisBackplane* Backplane() const { return backplane_.get(); }

 private:
  /// Logs each message as sent by its sender (on this server or another) and broadcasts it to
  /// the clients of this server, in the order given.
  void Relay(std::span<const Delivery> messages);

  WebSocketServer& server_;
  ServerLog& log_;
  std::unique_ptr<RedisBackplane> backplane_;
};

}  // namespace painel
