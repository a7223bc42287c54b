#pragma once
// The way every call goes between being sent and being relayed: a broker. On one server the call
// comes straight back; with "Redis" it goes through Redis first, so that every server relays every
// call in one order. Either way it comes back to the same handler, so the relay has one road
// whether Redis is off, up or down.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backplane/delivery.h"
#include "core/config.h"

namespace painel {

class RedisBackplane;
class WebSocketConnection;
class WebSocketServer;

/// One call to relay: the sender's address, its text and its room, on whichever server.
using Call = Delivery;

class Broker {
 public:
  /// Every published call, of this server or (through Redis) another, once, in each sender's
  /// order, a burst at a time. It runs on the publishing thread or on the broker's own.
  using Handler = std::function<void(std::span<const Call> calls)>;

  virtual ~Broker() = default;
  /// Starts what the broker runs in the background; a broker that cannot reach its peers still
  /// hands every call back.
  virtual void Start() = 0;
  /// Stops it; what is on its way is handed back first. Never call it from the handler.
  virtual void Stop() = 0;
  /// Hands a client's call on. Any thread; calls from one thread keep their order.
  virtual void Publish(std::string_view sender, std::string_view text, std::string_view room) = 0;
  /// The server's message event: `from`'s message, published as sent from its address and room.
  void Receive(WebSocketServer& server, WebSocketConnection& from, std::string_view text);
};

/// One server alone: every call comes back at once, on the publishing thread.
class LocalBroker final : public Broker {
 public:
  explicit LocalBroker(Handler handler) : handler_(std::move(handler)) {}
  void Start() override {}
  void Stop() override {}
  void Publish(std::string_view sender, std::string_view text, std::string_view room) override;

 private:
  const Handler handler_;
};

/// Several servers through Redis ("Redis", "RedisCanal"): the backplane's deliveries go to the
/// handler, and so does what it relays locally while Redis is down or when it stops.
class RedisBroker final : public Broker {
 public:
  /// Throws ConfigError for a bad "Redis" URL; connects only once started. `log` takes the
  /// backplane's lines (Redis lost, back). `remember` takes, once, on the first connection, the
  /// newest calls of the stream (relayed by the servers before this one started), oldest first:
  /// for the history ("Historico"), not to relay. None without a history.
  RedisBroker(const Config& config, Handler handler, std::function<void(std::string line)> log,
              Handler remember = {});
  ~RedisBroker() override;
  void Start() override;
  void Stop() override;
  void Publish(std::string_view sender, std::string_view text, std::string_view room) override;
  /// Its state, for monitoring.
  const RedisBackplane& Backplane() const { return *backplane_; }

 private:
  const std::unique_ptr<RedisBackplane> backplane_;
};

}  // namespace painel
