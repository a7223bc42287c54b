#pragma once

// What a run counted and what the report derives from it: rates, latency percentiles in
// microseconds, the server's memory per connection.

#include <cstdint>

#include "histogram.h"
#include "process_figures.h"

/// The message run's counts, kept as messages arrive.
struct DeliveryStats {
  std::uint64_t expected = 0;      // deliveries: messages x clients
  std::uint64_t delivered = 0;
  std::uint64_t lost_seen = 0;     // skipped by a client that got a later one of the same sender
  std::uint64_t mangled = 0;       // not a text we sent, byte for byte, or not one whole frame
  std::uint64_t out_of_order = 0;  // seen already, or after a later one of the same sender
  std::uint64_t first_send_ns = 0;
  std::uint64_t last_delivery_ns = 0;
  Histogram latency;   // per delivery: from the sending to the reception
  Histogram everyone;  // per message: from its sending until the last client had it

  void Delivered(std::uint64_t sent_ns, std::uint64_t now) {
    ++delivered;
    last_delivery_ns = now;
    latency.Record(now - sent_ns);
  }
  /// Every delivery accounted for, received or known lost.
  bool Done() const { return delivered + lost_seen >= expected; }
  bool Intact() const { return delivered == expected && mangled == 0 && out_of_order == 0; }
};

/// The server's figures at the three moments of a message run.
struct ServerSamples {
  ServerFigures before;     // before the first connection
  ServerFigures connected;  // every client connected, no message sent
  ServerFigures after;      // the last delivery done
};

/// What the report says about a message run; -1 where a figure is unknown.
struct MessageFigures {
  std::uint64_t lost = 0;
  double duration_s = 0;  // from the first send to the last delivery
  double deliveries_per_s = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;  // per delivery
  double all_p50_us = 0, all_p99_us = 0;      // per message, until every client has it
  double server_cpu_s = -1;                   // while messages flowed
  double rss_average_bytes = -1;              // what a connection cost the server, one-off costs included
  double loadgen_cpu_s = 0;                   // while messages flowed
  bool timed_out = false;
};

MessageFigures Summarise(const DeliveryStats& stats, const ServerSamples& server, std::uint32_t clients);

/// The server's resident memory in idle mode, and what a connection costs it.
struct IdleMemory {
  ServerFigures before;  // before the first connection
  ServerFigures warm;    // with the first tenth of the connections
  ServerFigures after;   // with all of them, settled
  std::uint32_t warm_clients = 0;
  double per_connection_bytes = -1;  // what each connection after the first tenth added
  double average_bytes = -1;         // the whole growth over all connections, one-off costs included
};

IdleMemory MemoryPerConnection(const ServerFigures& before, const ServerFigures& warm, const ServerFigures& after,
                               std::uint32_t warm_clients, std::uint32_t clients);
