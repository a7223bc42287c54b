#include "websocket/send_now.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace painel {

SendNowResult SendNow(tcp::socket::native_handle_type socket,
                      const std::vector<std::shared_ptr<const Bytes>>& frames, std::size_t count) {
  constexpr std::size_t kMaxPieces = 64;
  iovec pieces[kMaxPieces];
  std::size_t n = 0;
  for (; n < count && n < kMaxPieces; ++n)
    pieces[n] = {const_cast<std::uint8_t*>(frames[n]->data()), frames[n]->size()};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = n;
  const ssize_t written = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (written >= 0) return {SendNowStatus::kWritten, static_cast<std::size_t>(written)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {SendNowStatus::kFull};
  return {SendNowStatus::kFailed};
}

}  // namespace painel
