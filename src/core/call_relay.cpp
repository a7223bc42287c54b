#include "core/call_relay.h"

#include <functional>

namespace painel {

CallRelay::CallRelay(WebSocketServer& server, ServerLog& log, const Config& config) : server_(server), log_(log) {
  auto relay = [this](std::span<const Call> calls) { Relay(calls); };
  if (config.redis.empty()) {
    broker_ = std::make_unique<LocalBroker>(std::move(relay));
  } else {
    auto redis = std::make_unique<RedisBroker>(
        config, std::move(relay), [this](std::string line) { log_.Append(std::move(line)); },
        [this](std::span<const Call> calls) {
          for (const Call& call : calls) server_.RememberMessage(call.text, call.room);
        });
    backplane_ = &redis->Backplane();
    broker_ = std::move(redis);
  }
  // Straight from the connection that read it to the broker.
  server_.OnMessageReceived = std::bind_front(&Broker::Receive, broker_.get());
}

CallRelay::~CallRelay() {
  Stop();
  // The server is inactive by now (its owner stops it first), and keeps no way to a broker gone.
  server_.OnMessageReceived = nullptr;
}

void CallRelay::Start() { broker_->Start(); }

void CallRelay::Stop() { broker_->Stop(); }

void CallRelay::Relay(std::span<const Call> calls) {
  {
    // A burst's lines under one hold: they stay together, in the order the clients get them.
    auto hold = log_.Held();
    for (const auto& [sender, text, room] : calls) {
      std::string line;
      line.reserve(sender.size() + text.size() + 2);
      line.append(">").append(sender).append(":").append(text);
      hold.Append(std::move(line), room);
    }
  }
  // After the hold is let go; one call after another, so the fan-out takes them as a burst.
  for (const auto& call : calls) server_.BroadcastMessage(call.text, call.room);
}

}  // namespace painel
