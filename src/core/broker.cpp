#include "core/broker.h"

#include <vector>

#include "backplane/redis_backplane.h"

namespace painel {
namespace {

BackplaneLimits LimitsOf(const Config& config) {
  BackplaneLimits limits;
  limits.max_message = config.max_mensagem;  // what comes from the channel too
  return limits;
}

}  // namespace

RedisBroker::RedisBroker(const Config& config, Handler handler, std::function<void(std::string line)> log)
    : handler_(std::move(handler)),
      backplane_(std::make_unique<RedisBackplane>(
          ParseRedisAddress(config.redis), config.redis_canal,
          [this](std::span<const Delivery> deliveries) {
            // Views of the backplane's strings: no text is copied.
            std::vector<Call> calls;
            calls.reserve(deliveries.size());
            for (const Delivery& d : deliveries) calls.push_back({d.sender, d.text, d.room});
            handler_(calls);
          },
          std::move(log), BackplaneTiming{}, LimitsOf(config))) {
  backplane_->SetRooms(config.salas != 0);
}

RedisBroker::~RedisBroker() { Stop(); }

void RedisBroker::Start() { backplane_->Start(); }

void RedisBroker::Stop() { backplane_->Stop(); }

void RedisBroker::Publish(std::string_view sender, std::string_view text, std::string_view room) {
  backplane_->Publish(std::string(sender), std::string(text), std::string(room));
}

}  // namespace painel
