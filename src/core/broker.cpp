#include "core/broker.h"

#include <algorithm>
#include <vector>

#include "backplane/redis_backplane.h"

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

/// Views of the backplane's strings: no text is copied.
void HandOn(const Broker::Handler& handler, std::span<const Delivery> deliveries) {
  std::vector<Call> calls;
  calls.reserve(deliveries.size());
  for (const Delivery& d : deliveries) calls.push_back({d.sender, d.text, d.room});
  handler(calls);
}

}  // namespace

RedisBroker::RedisBroker(const Config& config, Handler handler, std::function<void(std::string line)> log,
                         Handler remember)
    : handler_(std::move(handler)),
      backplane_(std::make_unique<RedisBackplane>(
          AddressOf(config), config.redis_canal,
          [this](std::span<const Delivery> deliveries) { HandOn(handler_, deliveries); }, std::move(log),
          BackplaneTiming{}, LimitsOf(config))) {
  backplane_->SetRooms(config.salas != 0);
  if (!remember || config.historico == 0) return;
  // A server that starts shows the current calls at once: the stream's newest entries, more of
  // them with rooms on, where they are shared among the rooms.
  const std::size_t seed = std::min(config.historico * (config.salas != 0 ? 4 : 1), kHistoricoLimit);
  backplane_->SetHistory(seed, [remember = std::move(remember)](std::span<const Delivery> deliveries) {
    HandOn(remember, deliveries);
  });
}

RedisBroker::~RedisBroker() { Stop(); }

void RedisBroker::Start() { backplane_->Start(); }

void RedisBroker::Stop() { backplane_->Stop(); }

void RedisBroker::Publish(std::string_view sender, std::string_view text, std::string_view room) {
  backplane_->Publish(std::string(sender), std::string(text), std::string(room));
}

}  // namespace painel
