#pragma once
// The monitoring endpoints: /health and /metrics, for the addresses the "Metricas" setting allows.

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "core/metrics.h"
#include "websocket/http_types.h"

namespace painel {

class OperationsEndpoints {
 public:
  /// Everything /metrics shows, read now.
  using SampleReader = std::function<MetricsSample()>;
  /// Whether the backplane is connected; nullopt without one. Never waits for the server.
  using BackplaneState = std::function<std::optional<bool>()>;

  OperationsEndpoints(AllowedNetworks allowed, SampleReader sample, BackplaneState backplane);

  /// No address is allowed: the endpoints are off, every client gets the usual answers.
  bool Off() const { return allowed_.Empty(); }
  /// /health answers 503 while the server stops.
  void SetStopping(bool stopping) { stopping_ = stopping; }
  bool Stopping() const { return stopping_; }
  /// The answer to `path` for a client at `peer_ip`; nullopt for any other path or a client the
  /// list does not allow (the usual answers follow).
  std::optional<PlainReply> Answer(std::string_view peer_ip, std::string_view path) const;
  /// True when `path` is one of the endpoints and `peer_ip` may read it.
  bool Serves(std::string_view peer_ip, std::string_view path) const {
    return (path == "/health" || path == "/metrics") && allowed_.Allows(peer_ip);
  }

 private:
  const AllowedNetworks allowed_;
  const SampleReader sample_;
  const BackplaneState backplane_;
  std::atomic<bool> stopping_{false};
};

}  // namespace painel
