#pragma once
// Blocking reads from a test's own client socket that give up at a deadline, so that a server
// that stops answering fails the test at once, saying what did not come, instead of hanging it.
// (SO_RCVTIMEO does not bound Asio's blocking reads: they wait again after its time-out.)

#include <chrono>
#include <cstddef>

#include "support/platform.h"
#include "websocket/asio.h"

namespace painel::testing {

using Deadline = std::chrono::steady_clock::time_point;

/// Reads exactly `into.size()` bytes unless `deadline` passes first (asio::error::timed_out) or the
/// peer ends or fails (its error); returns how many arrived.
inline std::size_t ReadBefore(tcp::socket& socket, asio::mutable_buffer into, Deadline deadline,
                              boost::system::error_code& ec) {
  std::size_t got = 0;
  ec = {};
  while (got < into.size()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(socket.native_handle(), left)) {
      ec = asio::error::timed_out;
      return got;
    }
    got += socket.read_some(asio::buffer(static_cast<char*>(into.data()) + got, into.size() - got), ec);
    if (ec) return got;
  }
  return got;
}

}  // namespace painel::testing
