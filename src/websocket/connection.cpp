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
  std::vector<std::shared_ptr<WebSocketConnection>> batch;  // kept: no allocation per read
  bool batching = false;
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

/// Frames queued while a worker handles what it read go out when it is done with it: one system
/// call per peer carries every frame that the read produced for that peer.
class WebSocketConnection::WriteBatch {
 public:
  WriteBatch() : buffers_(Buffers()), outer_(!buffers_.batching) { buffers_.batching = true; }
  ~WriteBatch() {
    if (!outer_) return;
    buffers_.batching = false;
    // WriteNow never runs an event, so nothing adds to the list while it is walked.
    for (const auto& peer : buffers_.batch) peer->Follow(peer->out_.WriteNow());
    buffers_.batch.clear();
  }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  static bool Active() { return worker_buffers_ && worker_buffers_->batching; }
  static void Add(std::shared_ptr<WebSocketConnection> peer) { worker_buffers_->batch.push_back(std::move(peer)); }

 private:
  WorkerBuffers& buffers_;
  bool outer_;
};

void WebSocketConnection::Gathered(const std::function<void()>& queue) {
  WriteBatch batch;
  queue();
}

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
    : server_(server), socket_(std::move(socket)), out_(server.OutMutexFor(this), socket_.native_handle()) {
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

void WebSocketConnection::Enqueue(SharedFrame frame) {
  const OutboundWay way = tls_                  ? OutboundWay::kStrand
                          : WriteBatch::Active() ? OutboundWay::kBatched
                                                 : OutboundWay::kNow;
  const OutboundNext next = out_.Push(std::move(frame), server_.Limits().max_queue, way);
  if (next == OutboundNext::kDrop) server_.Counters().Dropped();
  Follow(next);
}

void WebSocketConnection::Follow(OutboundNext next) {
  switch (next) {
    case OutboundNext::kNothing:
      return;
    case OutboundNext::kBatch:
      return WriteBatch::Add(shared_from_this());
    case OutboundNext::kWrite:
      return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
    case OutboundNext::kDrop:
      return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->End(Ending::kAtOnce); });
  }
}

void WebSocketConnection::DoWrite() {
  const auto& sending = out_.TakeWrite();
  if (sending.empty()) return;  // cannot happen while the strand owns the way out; kept for safety
  auto on_written = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    self->OnWrite(ec);
  };
  if (tls_) {
    if (sending.size() == 1)
      return asio::async_write(tls_->stream, asio::buffer(*sending.front()), std::move(on_written));
    tls_->out.clear();
    for (const auto& frame : sending) tls_->out.insert(tls_->out.end(), frame->begin(), frame->end());
    return asio::async_write(tls_->stream, asio::buffer(tls_->out), std::move(on_written));
  }
  asio::async_write(socket_, FrameBuffers(sending), std::move(on_written));
}

void WebSocketConnection::OnWrite(const boost::system::error_code& ec) {
  if (ec) return End(Ending::kAtOnce);  // a failed write ends this peer only
  const Outbound::Done done = out_.Written();
  if (done.more) return DoWrite();
  if (tls_ && tls_->out.capacity() > kScratchSize) Bytes().swap(tls_->out);
  if (done.end) Linger();
}


void WebSocketConnection::StartTls(std::shared_ptr<asio::ssl::context> context,
                                   std::function<void()> on_ready) {
  tls_ = std::make_unique<Tls>(std::move(context), socket_);
  StartTimer(server_.Limits().head_timeout);  // a handshake that never ends is not kept
  tls_->stream.async_handshake(
      asio::ssl::stream_base::server,
      [self = shared_from_this(), on_ready = std::move(on_ready)](const boost::system::error_code& ec) {
        if (self->state_ == State::kDone) return;        // timed out: already closed
        if (ec) return self->End(Ending::kAtOnce);      // a plain client, an old protocol, garbage
        self->timer_->cancel();
        on_ready();
      });
}

void WebSocketConnection::Start() {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return End(Ending::kAtOnce);  // its reads would hold a worker thread
  StartTimer(server_.Limits().head_timeout);
  DoRead();
}

void WebSocketConnection::Stop(std::uint16_t code) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), code] {
    self->End(Ending::kAwaitClose, CloseFrame(code));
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
  WriteBatch batch;
  std::uint8_t* scratch = Buffers().scratch;
  for (;;) {
    boost::system::error_code read_ec;
    const std::size_t n = socket_.read_some(asio::buffer(scratch, kScratchSize), read_ec);
    if (read_ec == asio::error::would_block) break;
    if (read_ec) return End(Ending::kAtOnce);  // orderly close, reset or abort: the peer is gone
    server_.Counters().Received(n);
    Receive({scratch, n});
    if (state_ == State::kDone) return;
    if (n < kScratchSize) break;  // a short read took everything there was
  }
  DoRead();
}

void WebSocketConnection::OnTlsRead(const boost::system::error_code& ec, std::size_t n) {
  if (state_ == State::kDone) return;
  if (ec) return End(Ending::kAtOnce);  // close_notify, a cut connection or a broken record: the peer is gone
  WriteBatch batch;
  server_.Counters().Received(n);
  Receive({tls_->read_buffer, n});
  if (state_ != State::kDone) DoRead();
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
  void OnMessage(std::uint8_t opcode, std::span<const std::uint8_t> message) override { c_.Deliver(opcode, message); }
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
  const std::string head = SwitchingProtocolsHead(AcceptValue(headers.Key()), FirstProtocol(headers.Protocol()),
                                                  HttpDate(std::chrono::system_clock::now()));
  // The head goes first in the queue, so every frame follows it.
  Enqueue(std::make_shared<const Bytes>(head.begin(), head.end()));
  timer_.reset();  // an open connection has no deadline, unless the server pings
  state_ = State::kOpen;
  handshake_sent_.store(true, std::memory_order_release);
  server_.AddTarget(*this);
  if (const auto interval = server_.Limits().ping_interval; interval.count() > 0) StartPingTimer(interval);
}

void WebSocketConnection::Answer(int status) {
  const std::string head = PlainAnswer(status, HttpDate(std::chrono::system_clock::now()));
  End(Ending::kAfterLast, std::make_shared<const Bytes>(head.begin(), head.end()));
}

void WebSocketConnection::Answer(const PlainReply& reply) {
  std::string answer = PlainAnswer(reply.status, HttpDate(std::chrono::system_clock::now()), reply.content_type,
                                   reply.body.size());
  answer += reply.body;
  End(Ending::kAfterLast, std::make_shared<const Bytes>(answer.begin(), answer.end()));
}

void WebSocketConnection::Deliver(std::uint8_t opcode, std::span<const std::uint8_t> message) {
  if (state_ != State::kOpen) return;  // closing: what arrives now is not relayed
  if (opcode != kText || message.empty()) return;  // binary messages are not part of the relay
  server_.DoMessageReceived(*this, {reinterpret_cast<const char*>(message.data()), message.size()});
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
    if (how == Ending::kAwaitClose) StartTimer(server_.Limits().close_timeout);  // a peer that never answers is let go
    return;
  }
  const bool announced = state_ != State::kAccepted;
  state_ = State::kDone;
  out_.Close();
  if (timer_) timer_->cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (announced) server_.DoDisconnect(shared_from_this());
}

void WebSocketConnection::Linger() {
  if (state_ != State::kLinger) return End(Ending::kAtOnce);
  StartTimer(server_.Limits().close_timeout);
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

void WebSocketConnection::StartTimer(std::chrono::milliseconds after) {
  if (!timer_) timer_ = std::make_unique<Timer>(socket_.get_executor());
  timer_->expires_after(after);
  timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->End(Ending::kAtOnce);
  });
}

void WebSocketConnection::StartPingTimer(std::chrono::milliseconds after) {
  if (!timer_) timer_ = std::make_unique<Timer>(socket_.get_executor());
  timer_->expires_after(after);
  timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->OnPingTimer();
  });
}

void WebSocketConnection::OnPingTimer() {
  if (state_ != State::kOpen) return;  // closing: the close time-out has the timer now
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
