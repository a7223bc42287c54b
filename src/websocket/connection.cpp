#include "websocket/connection.h"

#include <algorithm>
#include <cstring>

#include "websocket/asio_ssl.h"
#include "websocket/send_now.h"
#include "websocket/server.h"

namespace painel {

namespace {
constexpr std::size_t kScratchSize = 64u << 10;
constexpr std::size_t kTlsReadSize = 8u << 10;
}  // namespace

/// What a worker thread keeps from one read to the next. Reached through a plain pointer and freed
/// by ReleaseWorkerBuffers: MinGW destroys thread_local objects after it has freed the thread's
/// emulated TLS, so a thread_local with a destructor crashes there when a worker ends.
struct WebSocketConnection::WorkerBuffers {
  std::uint8_t scratch[kScratchSize];  // one receive buffer: a read is handled on the thread that made it
};

thread_local WebSocketConnection::WorkerBuffers* WebSocketConnection::worker_buffers_ = nullptr;

WebSocketConnection::WorkerBuffers& WebSocketConnection::Buffers() {
  if (!worker_buffers_) worker_buffers_ = new WorkerBuffers;
  return *worker_buffers_;
}

void WebSocketConnection::ReleaseWorkerBuffers() {
  delete worker_buffers_;
  worker_buffers_ = nullptr;
}

/// A token bucket: a second's worth of messages at once, then the rate.
struct WebSocketConnection::MessageRate {
  double tokens;
  std::chrono::steady_clock::time_point filled;
};

/// The key a station presented, kept to ask again once the keys change.
struct WebSocketConnection::Station {
  std::string key;
  std::uint64_t generation;
};

/// The wait for bytes that every idle connection keeps pending. Its operation gets memory of its
/// own size: Asio would otherwise hand it whatever larger block the thread freed last, and an idle
/// connection keeps that block for as long as it stays idle.
struct WebSocketConnection::ReadableHandler {
  std::shared_ptr<WebSocketConnection> self;
  void operator()(const boost::system::error_code& ec) const { self->OnReadable(ec); }
  friend void* asio_handler_allocate(std::size_t size, ReadableHandler*) { return ::operator new(size); }
  friend void asio_handler_deallocate(void* pointer, std::size_t, ReadableHandler*) { ::operator delete(pointer); }
};

namespace {

std::string FormatPeerIP(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  const auto bytes = v6.to_bytes();
  std::string text;
  char group[8];
  for (std::size_t i = 0; i < 16; i += 2) {
    std::snprintf(group, sizeof group, "%X", unsigned(bytes[i]) << 8 | bytes[i + 1]);
    if (i) text += ':';
    text += group;
  }
  return text;
}

/// The status code of a close frame the server encoded (unmasked); 1005 when it carries none.
std::uint16_t CloseCodeOf(const Bytes& frame) {
  if (frame.size() < 4 || (frame[1] & 0x7F) < 2) return 1005;
  return static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
}

SharedFrame CloseFrame(std::uint16_t code) {
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8),
                                   static_cast<std::uint8_t>(code)};
  return std::make_shared<const Bytes>(EncodeFrame(kClose, payload));
}

}  // namespace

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

WebSocketConnection::WebSocketConnection(WebSocketServer& server, PeerSocket socket)
    : server_(server),
      socket_(std::move(socket)),
      accepted_(std::chrono::system_clock::now()),
      out_(server.OutMutexFor(this), socket_.native_handle(), &server.peers_over_mark_) {
  boost::system::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) peer_ip_ = FormatPeerIP(remote);
}

WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::Send(std::string_view message) {
  if (!HandshakeResponseSent()) throw WebSocketException("Handshake not completed!");
  SendTextFrame(message);
}

void WebSocketConnection::SendTextFrame(std::string_view message) {
  Enqueue(std::make_shared<const Bytes>(EncodeTextFrame(message)));
}

void WebSocketConnection::SendBytes(std::span<const std::uint8_t> bytes) {
  Enqueue(std::make_shared<const Bytes>(EncodeFrame(kBinary, bytes)));
}

// Every frame to the peer takes one road: Enqueue puts it in out_, and whoever found the queue
// idle writes it. That is the strand (DoWrite, OnWrite), or, for a broadcast, the fan-out turn that
// queued it, which writes to each of its peers once at its end (WriteWithoutWaiting): one system
// call carries every frame of the turn, and the strand takes over what the socket has no room for.
Outbound::TimePoint WebSocketConnection::Enqueue(SharedFrame frame, Writers* writers) {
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
  return pushed.hold_until;
}

void WebSocketConnection::WriteWithoutWaiting() {
  const ServerLimits& limits = server_.Limits();
  const Outbound::SentNow sent = out_.WriteWithoutWaiting({limits.max_queue, limits.HoldAbove()});
  server_.HoldSendersUntil(sent.hold_until);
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
  const FrameBuffers sending = out_.TakeWrite();
  if (sending.begin() == sending.end()) return;  // cannot happen while the strand is the writer
  auto on_written = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    self->OnWrite(ec, n);
  };
  if (tls_) {
    // One TLS record for the whole write, not one per frame.
    tls_->out.clear();
    for (const asio::const_buffer piece : sending) {
      const auto* bytes = static_cast<const std::uint8_t*>(piece.data());
      tls_->out.insert(tls_->out.end(), bytes, bytes + piece.size());
    }
    return asio::async_write(tls_->stream, asio::buffer(tls_->out), std::move(on_written));
  }
  // Some at a time: each step shows that the peer still takes bytes (a peer that takes none is
  // stalled and holds no sender back).
  socket_.async_write_some(sending, std::move(on_written));
}

void WebSocketConnection::OnWrite(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    // A send that failed; one dropped for its limit (Drop) is counted already.
    if (ec != asio::error::operation_aborted && !out_.Closed()) server_.Counters().Dropped();
    return End(Ending::kAtOnce);  // a failed write ends this peer only
  }
  const ServerLimits& limits = server_.Limits();
  const Outbound::Done done = out_.Written(n, {limits.max_queue, limits.HoldAbove()});
  // Behind, and reading: the senders wait for it a while longer.
  server_.HoldSendersUntil(done.hold_until);
  if (done.more) return DoWrite();
  if (tls_ && tls_->out.capacity() > kScratchSize) Bytes().swap(tls_->out);
  if (done.end) Linger();
}

void WebSocketConnection::StartTls(std::shared_ptr<asio::ssl::context> context,
                                   std::function<void()> on_ready) {
  tls_ = std::make_unique<Tls>(std::move(context), socket_);
  StartDeadline(server_.Limits().head_timeout);  // a handshake that never ends is not kept
  tls_->stream.async_handshake(
      asio::ssl::stream_base::server,
      [self = shared_from_this(), on_ready = std::move(on_ready)](const boost::system::error_code& ec) {
        if (self->state_ == State::kDone) return;        // timed out: already closed
        if (ec) return self->End(Ending::kAtOnce);      // a plain client, an old protocol, garbage
        self->deadline_->cancel();
        on_ready();
      });
}

void WebSocketConnection::Start() {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return End(Ending::kAtOnce);  // its reads would hold a worker thread
  StartDeadline(server_.Limits().head_timeout);
  DoRead();
}

void WebSocketConnection::CloseWith(std::uint16_t code) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), code] {
    self->End(Ending::kAwaitClose, CloseFrame(code));
    // The server is stopping: a peer that does not answer soon is not waited for long.
    if (self->state_ == State::kClosing) self->StartDeadline(self->server_.Limits().stop_close_timeout);
  });
}

void WebSocketConnection::DoRead() {
  if (tls_) {
    return tls_->stream.async_read_some(
        asio::buffer(tls_->read_buffer),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->OnTlsRead(ec, n);
        });
  }
  // Waits for bytes without lending the socket a buffer: an idle panel keeps none.
  socket_.async_wait(tcp::socket::wait_read, ReadableHandler{shared_from_this()});
}

void WebSocketConnection::OnReadable(const boost::system::error_code& ec) {
  if (state_ == State::kDone) return;
  if (ec) return End(Ending::kAtOnce);
  // One read a turn, then the peer waits in line again: a peer that sends without pause takes its
  // turn like the others, and the writes, the other peers and a stop get theirs in between.
  std::uint8_t* scratch = Buffers().scratch;
  boost::system::error_code read_ec;
  const std::size_t n = socket_.read_some(asio::buffer(scratch, kScratchSize), read_ec);
  if (read_ec == asio::error::would_block) return DoRead();
  if (read_ec) return End(Ending::kAtOnce);  // orderly close, reset or abort: the peer is gone
  server_.Counters().Received(n);
  Receive({scratch, n});
  ReadNext();
}

void WebSocketConnection::OnTlsRead(const boost::system::error_code& ec, std::size_t n) {
  if (state_ == State::kDone) return;
  if (ec) return End(Ending::kAtOnce);  // close_notify, a cut connection or a broken record: the peer is gone
  server_.Counters().Received(n);
  Receive({tls_->read_buffer, n});
  ReadNext();
}

void WebSocketConnection::ReadNext() {
  if (state_ == State::kDone) return;
  if (std::exchange(relayed_, false)) return ReadWhenSendersGo();
  DoRead();
}

void WebSocketConnection::ReadWhenSendersGo() {
  const auto wait = server_.SendersHeldFor();
  if (wait <= std::chrono::nanoseconds::zero()) return DoRead();
  // Not silent: it is the server that waits. Server pings must not take it for gone.
  if (server_.Limits().ping_interval.count() > 0) heard_ = std::chrono::steady_clock::now();
  // A reader is behind: this sender's next messages wait until it has caught up (or stalled), and
  // the sender's own TCP pushes back meanwhile.
  if (!resume_timer_) resume_timer_ = std::make_unique<Timer>(socket_.get_executor());
  resume_timer_->expires_after(wait);
  resume_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
    if (!wait_ec && self->state_ != State::kDone) self->ReadWhenSendersGo();
  });
}

class WebSocketConnection::ReceiveActions final : public ReceiveEvents {
 public:
  explicit ReceiveActions(WebSocketConnection& connection) : c_(connection) {}
  bool Reading() const override { return c_.state_ == State::kOpen || c_.state_ == State::kClosing; }
  bool OnRequestHead(const http::request_header<>& request) override {
    c_.server_.DoCommandGet(c_, request);
    return c_.state_ == State::kOpen;
  }
  void OnBadRequestHead(int status) override { c_.Answer(status); }
  void OnMessage(std::uint8_t opcode, std::span<const std::uint8_t> message) override { c_.HandleMessage(opcode, message); }
  void OnPing(std::span<const std::uint8_t> payload) override {
    c_.Enqueue(std::make_shared<const Bytes>(EncodeFrame(kPong, payload)));
  }
  void OnCloseFrame(std::uint16_t reply) override { c_.HandleClose(reply); }
  void OnViolation(std::uint16_t code) override { c_.End(Ending::kAfterLast, CloseFrame(code)); }

 private:
  WebSocketConnection& c_;
};

void WebSocketConnection::Receive(std::span<std::uint8_t> data) {
  if (server_.Limits().ping_interval.count() > 0) heard_ = std::chrono::steady_clock::now();
  if (state_ != State::kHttp && state_ != State::kOpen && state_ != State::kClosing) return;  // nothing more is read
  const ServerLimits& limits = server_.Limits();
  ReceiveActions actions(*this);
  try {
    receive_.Receive(data, {limits.max_head, limits.max_message}, actions);
  } catch (const std::exception& e) {
    // An event handler failed: this peer is closed, the server and the other peers go on.
    server_.ReportHandlerError(e.what());
    receive_ = ReceivePath();
    // A peer that is not upgraded yet is just closed.
    End(state_ == State::kOpen ? Ending::kAfterLast : Ending::kAtOnce, CloseFrame(kCloseInternalError));
  }
}

void WebSocketConnection::Handshake(const http::request_header<>& request) {
  // Read here and not kept: no one asks for it later, and an idle panel would carry it for months.
  const WebSocketRequest headers(request);
  const std::string head =
      SwitchingProtocolsHead(AcceptValue(headers.Key()), AnsweredProtocol(headers.Protocol(), server_.TakesKeys()),
                             HttpDate(std::chrono::system_clock::now()));
  // The head goes first in the queue, so every frame follows it.
  Enqueue(std::make_shared<const Bytes>(head.begin(), head.end()));
  deadline_.reset();  // an open connection has no deadline, unless the server pings
  state_ = State::kOpen;
  handshake_sent_.store(true, std::memory_order_release);
  server_.AddTarget(*this);
  server_.DoRoomEntered(*this);
  if (const auto interval = server_.Limits().ping_interval; interval.count() > 0) StartPingTimer(interval);
}

void WebSocketConnection::Answer(int status) {
  const std::string head = PlainAnswer(status, HttpDate(std::chrono::system_clock::now()));
  End(Ending::kAfterLast, std::make_shared<const Bytes>(head.begin(), head.end()));
}

void WebSocketConnection::Answer(const PlainReply& reply, bool head_only) {
  std::string answer = PlainAnswer(reply.status, HttpDate(std::chrono::system_clock::now()), reply.content_type,
                                   reply.body.size(), reply.headers);
  if (!head_only) answer += reply.body;
  End(Ending::kAfterLast, std::make_shared<const Bytes>(answer.begin(), answer.end()));
}

void WebSocketConnection::HandleMessage(std::uint8_t opcode, std::span<const std::uint8_t> message) {
  if (state_ != State::kOpen) return;  // closing: what arrives now is not relayed
  if (opcode != kText || message.empty()) return;  // binary messages are not part of the relay
  if (!MaySend()) {
    // Neither logged nor relayed: a client without a key only listens.
    server_.DoNoKey(*this);
    return End(Ending::kAfterLast, CloseFrame(kClosePolicyViolation));
  }
  if (!WithinRate()) {
    server_.DoRateExceeded(*this);
    return End(Ending::kAfterLast, CloseFrame(kClosePolicyViolation));
  }
  relayed_ = true;
  has_sent_.store(true, std::memory_order_relaxed);
  server_.DoMessageReceived(*this, {reinterpret_cast<const char*>(message.data()), message.size()});
}

bool WebSocketConnection::WithinRate() {
  const std::size_t per_second = server_.Limits().max_messages_per_second;
  if (per_second == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!rate_) rate_ = std::make_unique<MessageRate>(MessageRate{static_cast<double>(per_second), now});
  const double elapsed = std::chrono::duration<double>(now - rate_->filled).count();
  rate_->tokens = std::min(static_cast<double>(per_second), rate_->tokens + elapsed * static_cast<double>(per_second));
  rate_->filled = now;
  if (rate_->tokens < 1) return false;
  rate_->tokens -= 1;
  return true;
}

bool WebSocketConnection::MaySend() {
  const SendPolicy* policy = server_.Policy();
  if (!policy) return true;
  if (!station_) return false;
  const std::uint64_t generation = policy->Generation();
  if (generation == station_->generation) return true;
  // The keys have changed since it was admitted: its key must still be there, for its room.
  if (policy->Admit(station_->key, RoomName()) != SendPolicy::Verdict::kStation) return false;
  station_->generation = generation;
  return true;
}

void WebSocketConnection::AdmitAsStation(std::string key, std::uint64_t generation) {
  station_ = std::make_unique<Station>(Station{std::move(key), generation});
}

void WebSocketConnection::HandleClose(std::uint16_t reply) {
  if (state_ == State::kClosing) return End(Ending::kAtOnce);  // the answer to our own close frame
  End(Ending::kAfterLast, reply == 0 ? std::make_shared<const Bytes>(EncodeFrame(kClose, {})) : CloseFrame(reply));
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
    server_.RemoveTarget(*this);
    if (out_.PushLast(std::move(last), how == Ending::kAfterLast)) DoWrite();
    if (how == Ending::kAwaitClose) StartDeadline(server_.Limits().close_timeout);  // a peer that never answers is let go
    return;
  }
  const bool announced = state_ != State::kAccepted;
  state_ = State::kDone;
  out_.Close();
  for (auto* timer : {&deadline_, &ping_timer_, &resume_timer_})
    if (*timer) (*timer)->cancel();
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
  // close_notify tells the peer that nothing was cut off. The read still pending meets the peer's
  // answer; whatever comes before it is discarded, as on a plain connection.
  tls_->stream.async_shutdown(
      [self = shared_from_this()](const boost::system::error_code&) { self->End(Ending::kAtOnce); });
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
