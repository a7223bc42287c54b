#pragma once
// What the connection's source files share: the sizes of its buffers, its TLS layer and the close
// frame it sends. Reading (connection.cpp), writing (connection_write.cpp) and the ending
// (connection_end.cpp) each need them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "websocket/asio_ssl.h"
#include "websocket/connection.h"

namespace painel {

inline constexpr std::size_t kScratchSize = 64u << 10;
inline constexpr std::size_t kTlsReadSize = 8u << 10;

/// The TLS layer of a secure connection. OpenSSL keeps decrypted bytes of its own, out of sight of
/// the socket, so a secure connection reads through the stream into a buffer of its own instead of
/// draining the socket the way a plain one does.
struct WebSocketConnection::Tls {
  Tls(std::shared_ptr<asio::ssl::context> ssl_context, PeerSocket& socket)
      : context(std::move(ssl_context)), stream(socket, *context) {}
  std::shared_ptr<asio::ssl::context> context;  // held: a reload swaps the server's, not ours
  asio::ssl::stream<PeerSocket&> stream;
  std::uint8_t read_buffer[kTlsReadSize];
  Bytes out;  // the frames of one write in one piece: one TLS record, not one per frame
};

inline SharedFrame CloseFrame(std::uint16_t code) {
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8),
                                   static_cast<std::uint8_t>(code)};
  return std::make_shared<const Bytes>(EncodeFrame(kClose, payload));
}

}  // namespace painel
