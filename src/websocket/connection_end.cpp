#include "websocket/connection.h"

#include <algorithm>

#include "websocket/connection_internals.h"
#include "websocket/server.h"

namespace painel {
namespace {

/// The status code of a close frame the server encoded (unmasked); 1005 when it carries none.
std::uint16_t CloseCodeOf(const Bytes& frame) {
  if (frame.size() < 4 || (frame[1] & 0x7F) < 2) return 1005;
  return static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
}

}  // namespace

void WebSocketConnection::CloseWith(std::uint16_t code) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), code] {
    self->End(Ending::kAwaitClose, CloseFrame(code));
    // The server is stopping: a peer that does not answer soon is not waited for long.
    if (self->state_ == State::kClosing) self->StartDeadline(self->server_.Limits().stop_close_timeout);
  });
}

void WebSocketConnection::End(Ending how, SharedFrame last) {
  if (state_ == State::kDone) return;
  const bool talking = state_ == State::kOpen || (state_ == State::kHttp && how == Ending::kAfterLast);
  if (how == Ending::kAwaitClose && state_ == State::kClosing) return;  // awaited already
  if (how != Ending::kAtOnce && talking) {
    // What follows a broken frame cannot be read, and an answered request has nothing more to say:
    // only the peer's close frame is still read, when ours awaits it.
    if (state_ == State::kOpen && last) server_.Counters().Closed(CloseCodeOf(*last));
    state_ = how == Ending::kAwaitClose ? State::kClosing : State::kLinger;
    if (server_.LeaveWithLast(*this, std::move(last), how == Ending::kAfterLast)) DoWrite();
    if (how == Ending::kAwaitClose) StartDeadline(server_.Limits().close_timeout);  // a peer that never answers is let go
    return;
  }
  const bool announced = state_ != State::kAccepted;
  state_ = State::kDone;
  out_.Close();
  for (auto* timer : {&deadline_, &ping_timer_, occasional_ ? &occasional_->resume_timer : nullptr})
    if (timer && *timer) (*timer)->cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (announced) server_.DoDisconnect(shared_from_this());
}

void WebSocketConnection::Linger() {
  if (state_ != State::kLinger) return End(Ending::kAtOnce);
  StartDeadline(server_.Limits().close_timeout);
  if (!tls_) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  // close_notify tells the peer that nothing was cut off (connection_tls.cpp).
  TlsShutdown();
}

void WebSocketConnection::StartDeadline(std::chrono::milliseconds after) {
  if (!deadline_) deadline_ = std::make_unique<Timer>(socket_.get_executor());
  deadline_->expires_after(after);
  deadline_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->End(Ending::kAtOnce);
  });
}

void WebSocketConnection::StartPingTimer(std::chrono::milliseconds after) {
  if (!ping_timer_) ping_timer_ = std::make_unique<Timer>(socket_.get_executor());
  ping_timer_->expires_after(after);
  ping_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->OnPingTimer();
  });
}

void WebSocketConnection::OnPingTimer() {
  if (state_ != State::kOpen) return;  // closing: the close deadline ends it
  const auto interval = server_.Limits().ping_interval;
  const auto now = std::chrono::steady_clock::now();
  if (heard_ == std::chrono::steady_clock::time_point{}) heard_ = now;  // the handshake's bytes
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_);
  // A peer that answers nothing, not even a pong, is unplugged or hung: free its place now.
  if (silent >= 2 * interval) return End(Ending::kAwaitClose, CloseFrame(kCloseGoingAway));
  Enqueue(std::make_shared<const Bytes>(EncodeFrame(kPing, {})));
  // Wakes at the next ping or exactly when the silence would reach two intervals.
  StartPingTimer(std::min(interval, 2 * interval - silent));
}

}  // namespace painel
