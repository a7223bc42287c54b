/*
 * Gathers the queued buffers into a single sendmsg call and sorts its outcome into bytes taken, no
 * room or failure.
 */
#include "websocket/send_now.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace painel {

SendNowResult SendNow(tcp::socket::native_handle_type socket, const FrameBuffers& frames) {
  iovec pieces[kMaxPiecesPerSend];
  std::size_t n = 0;
  for (auto it = frames.begin(); it != frames.end() && n < kMaxPiecesPerSend; ++it, ++n) {
    const asio::const_buffer piece = *it;
    pieces[n] = {const_cast<void*>(piece.data()), piece.size()};
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = n;
  // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends the
  // process.
  const ssize_t written = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (written >= 0) return {SendNowStatus::kWritten, static_cast<std::size_t>(written)};
  // EINTR means nothing was sent, so it counts as full, not as a lost peer.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {SendNowStatus::kFull};
  return {SendNowStatus::kFailed};
}

}  // namespace painel
