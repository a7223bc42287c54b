#pragma once
// What the connection's source files share: the sizes of its buffers, its TLS layer and the close
// frame it sends. Reading (connection.cpp), writing (connection_write.cpp), the ending
// (connection_end.cpp) and the TLS transport (connection_tls.cpp) each need them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "websocket/asio_ssl.h"
#include "websocket/connection.h"

namespace painel {

inline constexpr std::size_t kScratchSize = 64u << 10;
/// The most a TLS record carries: the frames of one SSL_write are put together up to it.
inline constexpr std::size_t kTlsRecordSize = 16u << 10;

/// What a worker thread keeps from one read to the next. Reached through a plain pointer and freed
/// by ReleaseWorkerBuffers: MinGW destroys thread_local objects after it has freed the thread's
/// emulated TLS, so a thread_local with a destructor crashes there when a worker ends.
struct WebSocketConnection::WorkerBuffers {
  std::uint8_t scratch[kScratchSize];  // one receive buffer: a read is handled on the thread that made it
  std::uint8_t record[kTlsRecordSize];  // the frames of one TLS write in one piece: one record, not one per frame
};

/// The TLS layer of a secure connection: OpenSSL on the socket itself, driven by the socket's
/// readiness. It keeps no buffers of ours: a read decrypts into the worker's scratch buffer, a write
/// encrypts from the worker's record buffer, and OpenSSL releases its own record buffers whenever
/// nothing is left in them (SSL_MODE_RELEASE_BUFFERS), so an idle panel holds only the TLS state.
struct WebSocketConnection::Tls {
  Tls(std::shared_ptr<asio::ssl::context> ssl_context, SSL* ssl_object)
      : context(std::move(ssl_context)), ssl(ssl_object) {}
  ~Tls() { SSL_free(ssl); }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  std::shared_ptr<asio::ssl::context> context;  // held: a reload swaps the server's, not ours
  SSL* const ssl;
  /// A write that OpenSSL could not finish (WANT_WRITE): its length, which the retry must give
  /// again (the same bytes, from the head of the queue, which is not consumed meanwhile).
  std::size_t retry_length = 0;
};

inline SharedFrame CloseFrame(std::uint16_t code) {
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8),
                                   static_cast<std::uint8_t>(code)};
  return std::make_shared<const Bytes>(EncodeFrame(kClose, payload));
}

}  // namespace painel
