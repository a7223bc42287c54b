#include "core/call_relay.h"

#include <algorithm>

namespace painel {

CallRelay::CallRelay(WebSocketServer& server, ServerLog& log, const Config& config) : server_(server), log_(log) {
  if (config.redis.empty()) return;
  BackplaneLimits limits;
  limits.max_message = config.max_mensagem;  // what comes from the channel too
  RedisAddress address = ParseRedisAddress(config.redis);
  address.ca_file = config.redis_ca;
  backplane_ = std::make_unique<RedisBackplane>(
      std::move(address), config.redis_canal,
      [this](std::span<const Delivery> messages) { Relay(messages); },
      [this](std::string line) { log_.Append(std::move(line)); }, BackplaneTiming{}, limits);
  backplane_->SetRooms(config.salas != 0);
  // A server that starts shows the current calls at once: the stream's newest entries, more of
  // them with rooms on, where they are shared among the rooms.
  const std::size_t seed = std::min(config.historico * (config.salas != 0 ? 4 : 1), kHistoricoLimit);
  backplane_->SetHistory(seed, [this](std::span<const Delivery> messages) {
    for (const auto& message : messages) server_.RememberMessage(message.text, message.room);
  });
}

CallRelay::~CallRelay() { Stop(); }

void CallRelay::Start() {
  if (backplane_) backplane_->Start();
}

void CallRelay::Stop() {
  if (backplane_) backplane_->Stop();
}

void CallRelay::Receive(std::string_view sender, std::string_view text, std::string_view room) {
  // Through the backplane, a message comes back to Relay in the order every server sees.
  if (backplane_) return backplane_->Publish(std::string(sender), std::string(text), std::string(room));
  const Delivery delivery{sender, text, room};
  Relay({&delivery, 1});
}

void CallRelay::Relay(std::span<const Delivery> messages) {
  {
    // A burst's lines under one hold: they stay together, in the order the clients get them.
    auto hold = log_.Held();
    for (const auto& [sender, text, room] : messages) {
      std::string line;
      line.reserve(sender.size() + text.size() + 2);
      line.append(">").append(sender).append(":").append(text);
      hold.Append(std::move(line));
    }
  }
  // After the hold is let go; one call after another, so the fan-out takes them as a burst.
  for (const auto& message : messages) server_.BroadcastMessage(message.text, message.room);
}

}  // namespace painel
