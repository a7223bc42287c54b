#include "websocket/tls_socket.h"

#include <winsock2.h>

namespace painel {

// Windows raises no signal for a peer that is gone, and OpenSSL's socket BIO sends and receives
// with Winsock's own calls: a non-blocking socket's WSAEWOULDBLOCK is a retry there.
BIO* NewSocketBio(tcp::socket::native_handle_type socket) {
  const SOCKET handle = socket;
  // Made non-blocking here too, as SendNow does: asio's overlapped operations ignore the mode.
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) != 0) return nullptr;
  return BIO_new_socket(static_cast<int>(handle), BIO_NOCLOSE);
}

}  // namespace painel
