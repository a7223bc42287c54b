/*
 * Derives the reported figures from raw counts and server samples. Summarise serves the message
 * run and MemoryPerConnection the idle run, and both leave a memory figure at -1 when a reading it
 * needs is missing.
 */
#include "stats.h"

#include "clock.h"

namespace {

double Microseconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e3; }

/// Resident memory `with` gained over `base`, in bytes per connection.
double GrowthPerConnection(const ServerFigures& base, const ServerFigures& with, std::uint32_t connections) {
  // The figures are signed, so a server that shrank gives a negative result. Growth from 10000 to
  // 14000 KiB over 1000 connections is 4096 bytes each.
  return static_cast<double>(with.rss_kib - base.rss_kib) * 1024.0 / connections;
}

}  // namespace

// Leaves loadgen_cpu_s and timed_out at their defaults; MessageWorkload::Run fills them in.
MessageFigures Summarise(const DeliveryStats& stats, const ServerSamples& server, std::uint32_t clients) {
  MessageFigures f;
  f.lost = stats.expected - stats.delivered;
  // Without a delivery last_delivery_ns is still 0, and the unsigned subtraction would wrap to a
  // huge duration.
  f.duration_s =
      Seconds(stats.last_delivery_ns > stats.first_send_ns ? stats.last_delivery_ns - stats.first_send_ns : 0);
  f.deliveries_per_s = f.duration_s > 0 ? static_cast<double>(stats.delivered) / f.duration_s : 0;
  f.p50_us = Microseconds(stats.latency.Percentile(0.50));
  f.p99_us = Microseconds(stats.latency.Percentile(0.99));
  f.max_us = Microseconds(stats.latency.Max());
  f.all_p50_us = Microseconds(stats.everyone.Percentile(0.50));
  f.all_p99_us = Microseconds(stats.everyone.Percentile(0.99));
  // The CPU counter runs from the server's start, so the difference is the messaging phase.
  if (server.after.cpu_s >= 0) f.server_cpu_s = server.after.cpu_s - server.connected.cpu_s;
  if (server.before.rss_kib >= 0 && server.connected.rss_kib >= 0)
    f.rss_average_bytes = GrowthPerConnection(server.before, server.connected, clients);
  return f;
}

IdleMemory MemoryPerConnection(const ServerFigures& before, const ServerFigures& warm, const ServerFigures& after,
                               std::uint32_t warm_clients, std::uint32_t clients) {
  IdleMemory m{.before = before, .warm = warm, .after = after, .warm_clients = warm_clients};
  // With a single client the warm group is everyone, and per_connection_bytes stays -1.
  if (before.rss_kib < 0 || warm.rss_kib < 0 || after.rss_kib < 0) return m;
  // The first tenth pays what a server pays once; the rest is what a connection costs.
  if (clients > warm_clients) m.per_connection_bytes = GrowthPerConnection(warm, after, clients - warm_clients);
  m.average_bytes = GrowthPerConnection(before, after, clients);
  return m;
}
