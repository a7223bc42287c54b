#include "core/operations.h"

namespace painel {

OperationsEndpoints::OperationsEndpoints(AllowedNetworks allowed, SampleReader sample, BackplaneState backplane)
    : allowed_(std::move(allowed)), sample_(std::move(sample)), backplane_(std::move(backplane)) {}

std::optional<PlainReply> OperationsEndpoints::Answer(std::string_view peer_ip, std::string_view path) const {
  if (!Serves(peer_ip, path)) return std::nullopt;
  if (path == "/metrics")
    return PlainReply{200, "text/plain; version=0.0.4; charset=utf-8", FormatMetrics(sample_()), {}};
  // Not the server's Active(): its lock is held by a stop that waits for this very worker.
  if (stopping_) return PlainReply{503, "text/plain; charset=utf-8", "stopping\n", {}};
  std::string text = "serving\n";
  if (const auto up = backplane_()) text += *up ? "backplane connected\n" : "backplane disconnected\n";
  return PlainReply{200, "text/plain; charset=utf-8", std::move(text), {}};
}

}  // namespace painel
