#include "core/broker.h"

#include <algorithm>

#include "backplane/redis_backplane.h"
#include "websocket/connection.h"

namespace painel {
namespace {

BackplaneLimits LimitsOf(const Config& config) {
  BackplaneLimits limits;
  limits.max_message = config.max_mensagem;  // what comes from the stream too
  return limits;
}

RedisAddress AddressOf(const Config& config) {
  RedisAddress address = ParseRedisAddress(config.redis);
  address.ca_file = config.redis_ca;
  return address;
}

}  // namespace

void Broker::Receive(WebSocketServer&, WebSocketConnection& from, std::string_view text) {
  Publish(from.PeerIP(), text, from.RoomName());
}

void LocalBroker::Publish(std::string_view sender, std::string_view text, std::string_view room) {
  const Call call{sender, text, room};
  handler_({&call, 1});
}

RedisBroker::RedisBroker(const Config& config, Handler handler, std::function<void(std::string line)> log,
                         Handler remember)
    : backplane_(std::make_unique<RedisBackplane>(
          AddressOf(config), config.redis_canal, std::move(handler), std::move(log),
          BackplaneTiming{}, LimitsOf(config))) {
  backplane_->SetRooms(config.salas != 0);
  if (!remember || config.historico == 0) return;
  // A server that starts shows the current calls at once: the stream's newest entries, more of
  // them with rooms on, where they are shared among the rooms.
  const std::size_t seed = std::min(config.historico * (config.salas != 0 ? 4 : 1), kHistoricoLimit);
  backplane_->SetHistory(seed, std::move(remember));
}

RedisBroker::~RedisBroker() { Stop(); }

void RedisBroker::Start() { backplane_->Start(); }

void RedisBroker::Stop() { backplane_->Stop(); }

void RedisBroker::Publish(std::string_view sender, std::string_view text, std::string_view room) {
  backplane_->Publish(std::string(sender), std::string(text), std::string(room));
}

}  // namespace painel
