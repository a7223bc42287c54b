#pragma once
// Health and metrics for monitoring: who may read them, and the Prometheus text they read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "websocket/asio.h"

namespace painel {

/// The client addresses and networks of the "Metricas" setting, e.g. "127.0.0.1, 10.0.0.0/8, ::1".
class AllowedNetworks {
 public:
  /// Parses the comma-separated list of the setting `key`; throws ConfigError naming the setting
  /// and the bad entry.
  static AllowedNetworks Parse(std::string_view list, std::string_view key = "Metricas");
  bool Empty() const { return v4_.empty() && v6_.empty(); }
  /// True when `peer_ip` (as WebSocketConnection::PeerIP gives it) is on the list.
  bool Allows(std::string_view peer_ip) const;

 private:
  std::vector<asio::ip::network_v4> v4_;
  std::vector<asio::ip::network_v6> v6_;
};

/// One room's clients and messages, with rooms on.
struct RoomMetrics {
  std::string name;  // "" the room without a name
  std::uint64_t clients = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::uint64_t connections = 0;
};

/// One reading of everything /metrics shows.
struct MetricsSample {
  std::uint64_t upgraded = 0;  // connections open now, upgraded
  std::uint64_t plain = 0;     // connections open now, not (yet) upgraded
  std::uint64_t accepted = 0;
  std::uint64_t relayed = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t dropped = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> closes;  // code (0: other) and count
  std::vector<std::pair<std::string, std::uint64_t>> refused;    // upgrades refused, by reason
  std::uint64_t log_lines_dropped = 0;
  std::optional<bool> backplane_up;    // set only with a backplane
  std::uint64_t backplane_reconnects = 0;
  std::uint64_t backplane_refused = 0;    // channel messages not relayed
  std::uint64_t backplane_overflows = 0;  // times the backlog for Redis was full
  std::optional<std::vector<RoomMetrics>> rooms;  // set only with rooms on
  double start_time_seconds = 0;  // Unix time
  std::string version;
};

/// `value` as a label value of the Prometheus text format: backslash, double quote and line feed
/// escaped.
std::string LabelValue(std::string_view value);

/// The Prometheus text exposition format (version 0.0.4) of `sample`.
std::string FormatMetrics(const MetricsSample& sample);

}  // namespace painel
