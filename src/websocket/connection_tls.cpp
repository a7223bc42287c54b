// The TLS transport: OpenSSL on the connection's own socket, in non-blocking mode. Nothing waits
// inside OpenSSL: a call that needs the socket readable or writable returns WANT_READ or
// WANT_WRITE, the strand waits for that readiness (asio's async_wait, no buffer lent), and the
// same call is made again. Reads go to the receive path as a plain connection's do; writes take
// the outbound queue's frames, as many as one record carries.

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "websocket/connection.h"
#include "websocket/connection_internals.h"
#include "websocket/server.h"
#include "websocket/tls_socket.h"

namespace painel {
namespace {

/// The records written in one turn of the strand: the other peers and the reads get theirs in
/// between, as with a plain connection's one system call a turn.
constexpr int kRecordsPerTurn = 4;

}  // namespace

void WebSocketConnection::StartTls(std::shared_ptr<asio::ssl::context> context,
                                   std::function<void()> on_ready) {
  SSL* ssl = SSL_new(context->native_handle());
  if (!ssl) return End(Ending::kAtOnce);
  tls_ = std::make_unique<Tls>(std::move(context), ssl);
  // Partial writes: each record out is progress the queue sees (a reader behind, a stalled one).
  // Moving buffer: a retried write gives the same bytes again, from whichever worker's buffer.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that asks for handshake after handshake would make the server pay for each.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  BIO* bio = ec ? nullptr : NewSocketBio(socket_.native_handle());
  if (!bio) return End(Ending::kAtOnce);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  StartDeadline(server_.Limits().head_timeout);  // a handshake that never ends is not kept
  // The first step waits for the client's hello even when it is there already: run at once, it
  // would sign on the accepting thread, and a crowd's handshakes would queue behind one another
  // there instead of spreading over the workers.
  TlsHandshakeWhen(tcp::socket::wait_read, std::move(on_ready));
}

void WebSocketConnection::TlsWait(tcp::socket::wait_type what, void (WebSocketConnection::*step)()) {
  socket_.async_wait(what, [self = shared_from_this(), step](const boost::system::error_code& ec) {
    if (self->state_ == State::kDone) return;  // closed meanwhile (a time-out, a failed write)
    if (ec) return self->End(Ending::kAtOnce);
    ((*self).*step)();
  });
}

void WebSocketConnection::TlsHandshake(std::function<void()> on_ready) {
  ERR_clear_error();  // the thread's error queue is every connection's: only this call's errors count
  const int result = SSL_do_handshake(tls_->ssl);
  if (result == 1) {
    deadline_->cancel();
    return on_ready();
  }
  const int error = SSL_get_error(tls_->ssl, result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return End(Ending::kAtOnce);  // a plain client, an old protocol, garbage
  }
  TlsHandshakeWhen(error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                   std::move(on_ready));
}

void WebSocketConnection::TlsHandshakeWhen(tcp::socket::wait_type what, std::function<void()> on_ready) {
  // `on_ready` travels with the wait, not in the connection: it holds the connection, and a
  // connection holding it would never be freed when a stop drops the wait.
  socket_.async_wait(what, [self = shared_from_this(), on_ready = std::move(on_ready)](
                               const boost::system::error_code& ec) mutable {
    if (self->state_ == State::kDone) return;  // timed out: already closed
    if (ec) return self->End(Ending::kAtOnce);
    self->TlsHandshake(std::move(on_ready));
  });
}

// Decrypted bytes only: SSL_has_pending also counts the first bytes of a record still on its way,
// which only the socket can complete (waiting for it then, not trying again at once).
bool WebSocketConnection::TlsHasPending() const { return SSL_pending(tls_->ssl) > 0; }

void WebSocketConnection::OnTlsReadable() {
  // As much as the scratch buffer takes, then the peer waits in line again.
  std::uint8_t* scratch = Buffers().scratch;
  std::size_t filled = 0;
  int error = SSL_ERROR_NONE;
  while (filled < kScratchSize) {
    ERR_clear_error();
    const int n = SSL_read(tls_->ssl, scratch + filled, static_cast<int>(kScratchSize - filled));
    if (n <= 0) {
      error = SSL_get_error(tls_->ssl, n);
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled != 0) {
    server_.Counters().Received(filled);
    Receive({scratch, filled});
    if (state_ == State::kDone) return;
  }
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
      return ReadNext();
    case SSL_ERROR_WANT_WRITE:  // a message of the protocol's own to answer first (a key update)
      return TlsWait(tcp::socket::wait_write, &WebSocketConnection::OnTlsReadable);
    default:
      ERR_clear_error();
      return End(Ending::kAtOnce);  // close_notify, a cut connection or a broken record: the peer is gone
  }
}

void WebSocketConnection::TlsWrite() {
  const ServerLimits& limits = server_.Limits();
  for (int record = 0; record < kRecordsPerTurn; ++record) {
    // The head of the queue in one piece. A retry puts together the same bytes: nothing of the
    // queue is consumed until OpenSSL has said how much it took.
    std::uint8_t* plain = Buffers().record;
    const std::size_t want = tls_->retry_length != 0 ? tls_->retry_length : kTlsRecordSize;
    std::size_t length = 0;
    for (const asio::const_buffer piece : out_.TakeWrite()) {
      const std::size_t take = std::min(piece.size(), want - length);
      std::memcpy(plain + length, piece.data(), take);
      length += take;
      if (length == want) break;
    }
    if (length == 0) return;  // cannot happen while the strand is the writer
    ERR_clear_error();
    const int n = SSL_write(tls_->ssl, plain, static_cast<int>(length));
    if (n <= 0) {
      switch (SSL_get_error(tls_->ssl, n)) {
        case SSL_ERROR_WANT_WRITE:
          tls_->retry_length = length;
          return TlsWait(tcp::socket::wait_write, &WebSocketConnection::TlsWrite);
        case SSL_ERROR_WANT_READ:
          tls_->retry_length = length;
          return TlsWait(tcp::socket::wait_read, &WebSocketConnection::TlsWrite);
        default:
          ERR_clear_error();
          // A send that failed; one dropped for its limit (Drop) is counted already.
          if (!out_.AcceptsNoMore()) server_.Counters().Dropped();
          return End(Ending::kAtOnce);  // a failed write ends this peer only
      }
    }
    tls_->retry_length = 0;
    const Outbound::Done done = out_.Written(static_cast<std::size_t>(n), {limits.max_queue, limits.HoldAbove()});
    // Behind, and reading: its room's senders wait for it a while longer.
    server_.PaceOf(*this).HoldUntil(done.hold_until);
    if (!done.more) {
      if (done.end) Linger();
      return;
    }
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
}

void WebSocketConnection::TlsShutdown() {
  if (state_ != State::kLinger) return;
  ERR_clear_error();
  const int result = SSL_shutdown(tls_->ssl);
  if (result < 0) {
    switch (SSL_get_error(tls_->ssl, result)) {
      case SSL_ERROR_WANT_WRITE:
        return TlsWait(tcp::socket::wait_write, &WebSocketConnection::TlsShutdown);
      default:
        ERR_clear_error();
        return End(Ending::kAtOnce);
    }
  }
  // close_notify is out: nothing follows it. The reads go on and meet the peer's answer (its own
  // close_notify, or its end); whatever comes before it is discarded, as on a plain connection.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace painel
