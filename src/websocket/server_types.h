#pragma once
// What the whole server shares: its limits, the close codes it sends, the strands its connections
// run on.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "websocket/asio.h"

namespace painel {

/// Close status codes this server sends (RFC 6455, 7.4.1).
enum CloseCode : std::uint16_t {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseInvalidPayload = 1007,
  kClosePolicyViolation = 1008,
  kCloseTooBig = 1009,
  kCloseInternalError = 1011,
};

/// Serialises the handlers of the connections that share it. Held by type, not as
/// any_io_executor: a type-erased strand is a heap object per socket and per pending operation.
using Strand = asio::strand<asio::io_context::executor_type>;
/// A peer's socket; its executor is the connection's strand.
using PeerSocket = asio::basic_stream_socket<tcp, Strand>;

/// Limits that keep one peer from hurting the others; each has a safe default.
struct ServerLimits {
  std::size_t max_message = 16u << 20;            // larger message: close 1009
  std::size_t max_queue = 64u << 20;              // per peer; past it the peer is dropped
  std::size_t max_head = 16u << 10;               // larger HTTP request head: 431
  std::chrono::milliseconds head_timeout{30000};  // a request head must arrive within this
  std::chrono::milliseconds close_timeout{3000};  // wait for the peer's close frame this long
  std::chrono::milliseconds ping_interval{0};     // server pings; silent 2x this: closed. 0: off
  std::chrono::milliseconds stop_close_timeout{1000};  // on a stop, wait this long for each close
  std::size_t max_messages_per_second = 0;        // per peer, with a second's worth at once; past
                                                  // it: close 1008. 0: off
  /// Past this much queued, a peer that still reads holds back its room's senders (their reads
  /// wait), so that a sender faster than its readers is slowed to their pace instead of them being
  /// dropped; other rooms go on at their own pace.
  std::size_t HoldAbove() const { return std::min<std::size_t>(max_queue / 4, 1u << 20); }
};

}  // namespace painel
