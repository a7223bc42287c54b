#include "websocket/connection.h"

#include <algorithm>
#include <cstring>

#include "websocket/connection_internals.h"
#include "websocket/server.h"

namespace painel {

thread_local WebSocketConnection::WorkerBuffers* WebSocketConnection::worker_buffers_ = nullptr;

WebSocketConnection::WorkerBuffers& WebSocketConnection::Buffers() {
  if (!worker_buffers_) worker_buffers_ = new WorkerBuffers;
  return *worker_buffers_;
}

void WebSocketConnection::ReleaseWorkerBuffers() {
  delete worker_buffers_;
  worker_buffers_ = nullptr;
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

/// The peer's address as PeerIP gives it; "" when the socket no longer knows it.
std::string PeerIPOf(const PeerSocket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  return ec ? std::string() : FormatPeerIP(remote);
}

}  // namespace

WebSocketConnection::WebSocketConnection(WebSocketServer& server, PeerSocket socket)
    : server_(server),
      socket_(std::move(socket)),
      peer_ip_(PeerIPOf(socket_)),
      accepted_(std::chrono::system_clock::now()),
      out_(server.OutMutexFor(this), socket_.native_handle()) {}

WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::Start() {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return End(Ending::kAtOnce);  // its reads would hold a worker thread
  StartDeadline(server_.Limits().head_timeout);
  DoRead();
}

void WebSocketConnection::DoRead() {
  // OpenSSL may hold decrypted bytes the socket no longer shows: those are read at once.
  if (tls_ && TlsHasPending())
    return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnReadable({}); });
  // Waits for bytes without lending the socket a buffer: an idle panel keeps none.
  socket_.async_wait(tcp::socket::wait_read, ReadableHandler{shared_from_this()});
}

void WebSocketConnection::OnReadable(const boost::system::error_code& ec) {
  if (state_ == State::kDone) return;
  if (ec) return End(Ending::kAtOnce);
  if (tls_) return OnTlsReadable();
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

void WebSocketConnection::ReadNext() {
  if (state_ == State::kDone) return;
  if (std::exchange(relayed_, false)) return ReadWhenSendersGo();
  DoRead();
}

void WebSocketConnection::ReadWhenSendersGo() {
  const auto wait = server_.PaceOf(*this).HeldFor(server_.Limits().HoldAbove());
  if (wait <= std::chrono::nanoseconds::zero()) return DoRead();
  // Not silent: it is the server that waits. Server pings must not take it for gone.
  if (server_.Limits().ping_interval.count() > 0) heard_ = std::chrono::steady_clock::now();
  // A reader of its room is behind: this sender's next messages wait until it has caught up (or
  // stalled), and the sender's own TCP pushes back meanwhile.
  if (!occasional_) occasional_ = std::make_unique<Occasional>();
  auto& timer = occasional_->resume_timer;
  if (!timer) timer = std::make_unique<Timer>(socket_.get_executor());
  timer->expires_after(wait);
  timer->async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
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
    server_.ReportError(e.what());
    receive_ = ReceivePath();
    // A peer that is not upgraded yet is just closed.
    End(state_ == State::kOpen ? Ending::kAfterLast : Ending::kAtOnce, CloseFrame(kCloseInternalError));
  }
}

void WebSocketConnection::Handshake(const http::request_header<>& request, std::string_view protocol) {
  // Read here and not kept: no one asks for it later, and an idle panel would carry it for months.
  const WebSocketRequest headers(request);
  const std::string head =
      SwitchingProtocolsHead(AcceptValue(headers.Key()), protocol, HttpDate(std::chrono::system_clock::now()));
  // The head goes first in the queue, so every frame follows it.
  Enqueue(std::make_shared<const Bytes>(head.begin(), head.end()));
  deadline_.reset();  // an open connection has no deadline, unless the server pings
  state_ = State::kOpen;
  handshake_queued_.store(true, std::memory_order_release);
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
    // Not relayed: this client only listens.
    server_.DoSendRefused(*this);
    return End(Ending::kAfterLast, CloseFrame(kClosePolicyViolation));
  }
  if (!WithinRate()) {
    server_.DoRateExceeded(*this);
    return End(Ending::kAfterLast, CloseFrame(kClosePolicyViolation));
  }
  relayed_ = true;
  shown_as_sender_.store(true, std::memory_order_relaxed);
  if (server_.OnMessageReceived)
    server_.OnMessageReceived(server_, *this, {reinterpret_cast<const char*>(message.data()), message.size()});
}

bool WebSocketConnection::WithinRate() {
  const std::size_t per_second = server_.Limits().max_messages_per_second;
  if (per_second == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!occasional_) occasional_ = std::make_unique<Occasional>();
  auto& rate = occasional_->rate;
  if (!rate) rate = MessageRate{static_cast<double>(per_second), now};
  const double elapsed = std::chrono::duration<double>(now - rate->filled).count();
  rate->tokens = std::min(static_cast<double>(per_second), rate->tokens + elapsed * static_cast<double>(per_second));
  rate->filled = now;
  if (rate->tokens < 1) return false;
  rate->tokens -= 1;
  return true;
}

bool WebSocketConnection::MaySend() {
  if (!sends_) return false;
  UpgradeAdmission* admission = server_.Admission();
  return !admission_ || !admission || admission->MaySend(*admission_, RoomName());
}

void WebSocketConnection::Admit(std::unique_ptr<AdmissionToken> token, bool sends) {
  admission_ = std::move(token);
  sends_ = sends;
  // Shown as one that sends from the start only where sending is judged; otherwise once it has.
  if (sends && admission_) shown_as_sender_.store(true, std::memory_order_relaxed);
}

void WebSocketConnection::Review() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    UpgradeAdmission* admission = self->server_.Admission();
    if (!admission || self->state_ != State::kOpen) return;
    if (admission->StillAdmitted(self->admission_.get(), self->RoomName())) return;
    // No longer admitted to its room (its key has gone, say): it hears nothing more.
    self->server_.DoSendRefused(*self);
    self->End(Ending::kAfterLast, CloseFrame(kClosePolicyViolation));
  });
}

void WebSocketConnection::HandleClose(std::uint16_t reply) {
  if (state_ == State::kClosing) return End(Ending::kAtOnce);  // the answer to our own close frame
  End(Ending::kAfterLast, reply == 0 ? std::make_shared<const Bytes>(EncodeFrame(kClose, {})) : CloseFrame(reply));
}

}  // namespace painel
