#include "websocket/connection.h"

#include "websocket/connection_internals.h"
#include "websocket/send_now.h"
#include "websocket/server.h"

namespace painel {

void WebSocketConnection::Send(std::string_view message) {
  if (!HandshakeResponseQueued()) throw WebSocketException("Handshake not completed!");
  Enqueue(std::make_shared<const Bytes>(EncodeTextFrame(message)));
}

// Every frame goes into out_ (Enqueue), and whoever found the queue idle writes it, by one of two
// roads. The strand's: DoWrite, each completion (OnWrite) taking what came meanwhile. A broadcast's:
// the fan-out turn that queued it writes to each of its peers once at its end (WriteWithoutWaiting):
// one gathered send without waiting carries every frame of the turn, and the strand takes over
// what the socket has no room for. The second road pays for itself: with the strand's alone, the
// benchmark's alternating rounds (bench/ab.sh, server on 1 CPU of 15, 2 workers, two runs of 9
// rounds) gave 0.87 and 0.88 of W1's deliveries per second (5.80 M against 6.69 M) and 0.78 and
// 0.83 of W2's (4.06 M against 5.19 M), the same idle memory (W4: 791 bytes a panel); on 4 CPUs
// and 4 workers the rounds scattered too widely to tell (W1 0.96 and 0.66, W2 1.28 and 0.95).
// A TLS peer takes the strand's road only.
void WebSocketConnection::Enqueue(SharedFrame frame, Writers* writers) {
  const ServerLimits& limits = server_.Limits();
  const Outbound::Pushed pushed = out_.Push(std::move(frame), {limits.max_queue, limits.HoldAbove()});
  switch (pushed.queued) {
    case Queued::kBehindWriter:
    case Queued::kClosed:
      break;
    case Queued::kStartWriting:
      // A TLS stream is the strand's alone.
      if (writers && !tls_)
        writers->push_back(shared_from_this());
      else
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
      break;
    case Queued::kOverLimit:
      Drop();
      break;
  }
  // Behind, and reading: its room's senders wait for it.
  server_.PaceOf(*this).HoldUntil(pushed.hold_until);
}

void WebSocketConnection::QueueLast(SharedFrame frame, bool end_after) {
  // Nobody writing: the strand writes it. A turn that is writing hands its rest to the strand,
  // as it does with every last frame.
  if (out_.PushLast(std::move(frame), end_after))
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
}

void WebSocketConnection::WriteWithoutWaiting() {
  const ServerLimits& limits = server_.Limits();
  const Outbound::SentNow sent = out_.WriteWithoutWaiting({limits.max_queue, limits.HoldAbove()});
  server_.PaceOf(*this).HoldUntil(sent.hold_until);
  switch (sent.sent) {
    case Sent::kAllOut:
      return;
    case Sent::kRestLater:
      return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
    case Sent::kFailed:
      return Drop();
  }
}

void WebSocketConnection::Drop() {
  server_.Counters().Dropped();
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->End(Ending::kAtOnce); });
}

void WebSocketConnection::DoWrite() {
  if (state_ == State::kDone) return;
  if (tls_) return TlsWrite();  // records through OpenSSL, a few a turn (connection_tls.cpp)
  const FrameBuffers sending = out_.TakeWrite();
  if (sending.begin() == sending.end()) return;  // cannot happen while the strand is the writer
  auto on_written = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    self->OnWrite(ec, n);
  };
  // Some at a time: each step shows that the peer still takes bytes (a peer that takes none is
  // stalled and holds no sender back).
  socket_.async_write_some(sending, std::move(on_written));
}

void WebSocketConnection::OnWrite(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    // A send that failed; one dropped for its limit (Drop) is counted already.
    if (ec != asio::error::operation_aborted && !out_.AcceptsNoMore()) server_.Counters().Dropped();
    return End(Ending::kAtOnce);  // a failed write ends this peer only
  }
  const ServerLimits& limits = server_.Limits();
  const Outbound::Done done = out_.Written(n, {limits.max_queue, limits.HoldAbove()});
  // Behind, and reading: its room's senders wait for it a while longer.
  server_.PaceOf(*this).HoldUntil(done.hold_until);
  if (done.more) return DoWrite();
  if (done.end) Linger();
}

}  // namespace painel
