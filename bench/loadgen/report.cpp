/*
 * Formats the figures of a finished run onto stdout, one function for each kind of run plus a line
 * for the connecting phase. The workloads gather the figures and pass them in; apart from the
 * storm's CPU times nothing is computed here beyond a sum. The prose about the server's memory
 * appears only when a server pid was given, while the RESULT line prints all its keys in every
 * case, with -1 standing for an unknown figure.
 */
#include "report.h"

#include <cstdio>

namespace {

// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes
// %llu right on both.
unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

void ReportConnections(std::uint32_t clients, double seconds) {
  std::printf("connections: %u open in %.3f s\n", clients, seconds);
}

void ReportMessages(const Options& o, const DeliveryStats& stats, const ServerSamples& server,
                    const MessageFigures& f) {
  if (o.rate > 0)
    std::printf("messages: %u senders x %u at %.1f per second\n", o.senders, o.messages, o.rate);
  else
    std::printf("messages: %u senders x %u, at most %u in flight (until every client has it)\n", o.senders,
                o.messages, o.window);
  std::printf("deliveries: %llu of %llu in %.3f s: %.0f per second\n", Count(stats.delivered),
              Count(stats.expected), f.duration_s, f.deliveries_per_s);
  std::printf("latency, send to receive: p50 %.1f us, p99 %.1f us, max %.1f us\n", f.p50_us, f.p99_us, f.max_us);
  std::printf("latency, send until every client has it: p50 %.1f us, p99 %.1f us\n", f.all_p50_us, f.all_p99_us);
  // Mangled and out of order are separate here but added together in the RESULT line: 2 mangled
  // and 3 out of order give mangled=5 there.
  std::printf("lost: %llu, mangled: %llu, out of order: %llu%s\n", Count(f.lost), Count(stats.mangled),
              Count(stats.out_of_order), f.timed_out ? " (time ran out)" : "");
  if (o.server_pid != 0)
    std::printf("server: RSS %ld KiB before, %ld KiB connected, %ld KiB peak; CPU %.2f s while messaging\n",
                server.before.rss_kib, server.connected.rss_kib, server.after.peak_rss_kib, f.server_cpu_s);
  std::printf("load generator: CPU %.2f s while messaging\n", f.loadgen_cpu_s);
  // Format and arguments must be kept in step by hand: two swapped arguments of the same type
  // still compile and print under each other's keys.
  std::printf(
      "RESULT mode=%s clients=%u senders=%u messages=%u expected=%llu delivered=%llu lost=%llu mangled=%llu "
      "duration_s=%.3f deliveries_per_s=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f server_peak_rss_kib=%ld "
      "server_rss_connected_kib=%ld server_cpu_s=%.2f loadgen_cpu_s=%.2f all_p50_us=%.1f all_p99_us=%.1f "
      "rss_average_bytes=%.0f\n",
      o.rate > 0 ? "rate" : "window", o.clients, o.senders, o.messages, Count(stats.expected),
      Count(stats.delivered), Count(f.lost), Count(stats.mangled + stats.out_of_order), f.duration_s,
      f.deliveries_per_s, f.p50_us, f.p99_us, f.max_us, server.after.peak_rss_kib, server.connected.rss_kib,
      f.server_cpu_s, f.loadgen_cpu_s, f.all_p50_us, f.all_p99_us, f.rss_average_bytes);
}

void ReportIdle(const Options& o, const IdleMemory& m, std::uint64_t mangled) {
  // The first figure leaves out the warm-up connections; the one in brackets spreads the whole
  // growth over all of them.
  if (o.server_pid != 0)
    std::printf("server: RSS %ld KiB before, %ld KiB with %u connections, %ld KiB with %u (peak %ld KiB): "
                "%.0f bytes per connection (%.0f with the one-off costs)\n",
                m.before.rss_kib, m.warm.rss_kib, m.warm_clients, m.after.rss_kib, o.clients, m.after.peak_rss_kib,
                m.per_connection_bytes, m.average_bytes);
  std::printf("RESULT mode=idle clients=%u server_rss_before_kib=%ld server_rss_warm_kib=%ld server_rss_kib=%ld "
              "server_peak_rss_kib=%ld rss_per_connection_bytes=%.0f rss_average_bytes=%.0f mangled=%llu\n",
              o.clients, m.before.rss_kib, m.warm.rss_kib, m.after.rss_kib, m.after.peak_rss_kib,
              m.per_connection_bytes, m.average_bytes, Count(mangled));
}

void ReportStorm(const Options& o, double seconds, std::uint64_t retries, const ServerFigures& before,
                 const ServerFigures& after, std::uint64_t mangled) {
  // Unknown must be tested before subtracting: with both readings at -1 the difference would be 0
  // and read as a server that used no CPU.
  const double cpu_s = before.cpu_s < 0 || after.cpu_s < 0 ? -1 : after.cpu_s - before.cpu_s;
  // Counts from the start of this process, unlike the message run's figure, which begins after the
  // connections are open.
  const double own_cpu_s = OwnCpuSeconds();
  std::printf("storm: %u clients connecting at once, every one upgraded in %.3f s (%llu begun again after the "
              "server dropped them); server CPU %.2f s, load generator CPU %.2f s\n",
              o.clients, seconds, Count(retries), cpu_s, own_cpu_s);
  std::printf("RESULT mode=storm clients=%u upgraded_s=%.3f retries=%llu server_cpu_s=%.2f loadgen_cpu_s=%.2f "
              "server_rss_kib=%ld server_peak_rss_kib=%ld mangled=%llu\n",
              o.clients, seconds, Count(retries), cpu_s, own_cpu_s, after.rss_kib, after.peak_rss_kib, Count(mangled));
}
