#include "websocket/send_now.h"

#include <winsock2.h>

namespace painel {

SendNowResult SendNow(tcp::socket::native_handle_type socket, const FrameBuffers& frames) {
  const SOCKET handle = socket;
  // Windows has no per-call "don't wait" flag: the socket itself is made non-blocking. Asio's
  // overlapped operations ignore the mode, and its synchronous ones wait for readiness themselves.
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) != 0) return {SendNowStatus::kFailed};
  WSABUF pieces[kMaxPiecesPerSend];
  std::size_t n = 0;
  for (auto it = frames.begin(); it != frames.end() && n < kMaxPiecesPerSend; ++it, ++n) {
    const asio::const_buffer piece = *it;
    pieces[n] = {static_cast<ULONG>(piece.size()), static_cast<char*>(const_cast<void*>(piece.data()))};
  }
  DWORD written = 0;
  if (WSASend(handle, pieces, static_cast<DWORD>(n), &written, 0, nullptr, nullptr) == 0)
    return {SendNowStatus::kWritten, written};
  if (WSAGetLastError() == WSAEWOULDBLOCK) return {SendNowStatus::kFull};
  return {SendNowStatus::kFailed};
}

}  // namespace painel
