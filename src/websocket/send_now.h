#pragma once
// One gathered write that never waits: the way frames leave a connection whose socket has room.
// Each platform has its own system call for it.

#include <cstddef>

#include "websocket/asio.h"
#include "websocket/outbound.h"

namespace painel {

enum class SendNowStatus { kWritten, kFull, kFailed };

struct SendNowResult {
  SendNowStatus status;
  std::size_t written = 0;  // bytes taken by the socket, valid for kWritten
};

/// The most frames one call hands the system; the rest waits for the next.
inline constexpr std::size_t kMaxPiecesPerSend = 128;

/// Writes as much of `frames` as the socket takes right now, in order, in one call; kFull when it
/// takes nothing without waiting, kFailed when the peer is gone.
SendNowResult SendNow(tcp::socket::native_handle_type socket, const FrameBuffers& frames);

}  // namespace painel
