/*
 * Sets keep-alive on one end of a loopback connection and reads the options back from the system,
 * so it checks what the socket really holds; the three timings are compared only where the
 * platform defines their options.
 */
#include "websocket/keep_alive.h"

#include <gtest/gtest.h>

namespace painel {
namespace {

TEST(KeepAlive, ProbesAsAskedOnAConnectedSocket) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  // The acceptor already listens, so the system completes this connection before accept is called
  // and one thread is enough.
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();

  EnableKeepAlive(accepted, {.idle_seconds = 7, .interval_seconds = 3, .count = 4});

  asio::socket_base::keep_alive on;
  accepted.get_option(on);
  EXPECT_TRUE(on.value());
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE> idle;
  asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL> interval;
  asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT> count;
  accepted.get_option(idle);
  accepted.get_option(interval);
  accepted.get_option(count);
  EXPECT_EQ(idle.value(), 7);
  EXPECT_EQ(interval.value(), 3);
  EXPECT_EQ(count.value(), 4);
#endif
}

}  // namespace
}  // namespace painel
