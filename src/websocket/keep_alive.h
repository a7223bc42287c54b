#pragma once
// TCP keep-alive on a connected socket: how soon a peer that vanished without a word (an unplugged
// panel, a Redis host gone) is noticed, instead of the system's two hours.

#include "websocket/asio.h"

namespace painel {

/// How a silent connection is probed: the first probe after `idle_seconds` of silence, then one
/// every `interval_seconds`; after `count` unanswered ones the system ends the connection.
struct KeepAliveProbes {
  int idle_seconds;
  int interval_seconds;
  int count;
};

/// Turns keep-alive on for `socket`, probing as `probes` says where the system lets a socket choose
/// (Linux); elsewhere (Windows) with the system's own timing. Errors are ignored: a socket without
/// keep-alive still carries its data.
template <class Socket>
void EnableKeepAlive(Socket& socket, KeepAliveProbes probes) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  socket.set_option(Idle(probes.idle_seconds), ignored);
  socket.set_option(Interval(probes.interval_seconds), ignored);
  socket.set_option(Count(probes.count), ignored);
#else
  static_cast<void>(probes);
#endif
}

}  // namespace painel
