#pragma once
// One gathered write that never waits: the way frames leave a connection whose socket has room.
// Each platform has its own system call for it.

#include <cstddef>
#include <memory>
#include <vector>

#include "websocket/asio.h"
#include "websocket/frame.h"

namespace painel {

enum class SendNowStatus { kWritten, kFull, kFailed };

struct SendNowResult {
  SendNowStatus status;
  std::size_t written = 0;  // bytes taken by the socket, valid for kWritten
};

/// Writes as much of the first `count` frames as the socket takes right now, in order, in one call;
/// kFull when it takes nothing without waiting, kFailed when the peer is gone.
SendNowResult SendNow(tcp::socket::native_handle_type socket,
                      const std::vector<std::shared_ptr<const Bytes>>& frames, std::size_t count);

}  // namespace painel
