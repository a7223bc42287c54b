#include "websocket/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "text/text.h"
#include "websocket/asio_ssl.h"

namespace painel {
namespace {

/// Connections waiting to be accepted: as many as the system allows (Linux caps it at
/// net.core.somaxconn), so that every panel of a large installation that reconnects at once, after a
/// restart or a network blip, is taken in one go instead of retrying its SYN a second later.
constexpr int kBacklog = asio::socket_base::max_listen_connections;
/// How often a held sender looks again whether it may read.
constexpr std::chrono::milliseconds kSenderRecheck{5};
/// Strands the connections take in turn: many more than worker threads, so that two busy
/// connections rarely wait for each other, and few enough to cost nothing per connection.
constexpr std::size_t kStrands = 128;
constexpr const char* kBindError = "Could not bind socket. Address and port are already in use.";
constexpr const char* kCertificateError = "Could not load certificate.";
constexpr const char* kKeyError = "Could not load key, check password.";
constexpr const char* kRootError = "Could not load root certificate.";

/// Keep-alive probes after a minute of silence, so that an unplugged panel is noticed within a few
/// minutes instead of the system's two hours.
void EnableKeepAlive(PeerSocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);  // a call is one small frame: send it now
#ifdef __linux__
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  socket.set_option(Idle(60), ignored);
  socket.set_option(Interval(10), ignored);
  socket.set_option(Count(6), ignored);
#endif
}

/// The server's TLS settings with the one PEM file at `path`: certificate and chain first, then
/// the key, then the same file as the trusted list; the first that fails names the failure.
std::shared_ptr<asio::ssl::context> LoadTlsContext(const std::string& path) {
  namespace ssl = asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  // An idle panel holds no TLS buffers: OpenSSL takes them again when the next record comes.
  SSL_CTX_set_mode(handle, SSL_MODE_RELEASE_BUFFERS);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  context->set_verify_mode(ssl::verify_none);  // panels and stations have no certificates
  // An encrypted key fails here instead of asking for a password on a terminal nobody watches.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  // OpenSSL would only say that loading failed: a file the account may not read is named, with the
  // system's reason, so that the operator mends its owner or mode rather than its content.
  if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    std::fclose(file);
  else if (errno == EACCES || errno == EPERM)
    throw WebSocketException(std::string(kCertificateError) + " " + path + ": " + std::strerror(errno) + ".");
  boost::system::error_code ec;
  context->use_certificate_chain_file(path, ec);
  if (ec) throw WebSocketException(kCertificateError);
  context->use_private_key_file(path, ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(handle) != 1) throw WebSocketException(kKeyError);
  context->load_verify_file(path, ec);
  if (ec) throw WebSocketException(kRootError);
  return context;
}

}  // namespace

WebSocketServer::WebSocketServer(int port) : port_(port), lobby_(std::make_unique<Room>(std::string())) {}

WebSocketServer::~WebSocketServer() { SetActive(false); }

bool WebSocketServer::Active() const {
  std::lock_guard lock(state_mutex_);
  return active_;
}

int WebSocketServer::Port() const {
  std::lock_guard lock(state_mutex_);
  return port_;
}

void WebSocketServer::SetPort(int port) {
  std::lock_guard lock(state_mutex_);
  port_ = port;
}

bool WebSocketServer::UseSSL() const {
  std::lock_guard lock(tls_mutex_);
  return use_ssl_;
}

void WebSocketServer::SetUseSSL(bool use_ssl) {
  std::lock_guard lock(tls_mutex_);
  use_ssl_ = use_ssl;
}

std::string WebSocketServer::CertificatePath() const {
  std::lock_guard lock(tls_mutex_);
  return certificate_path_;
}

void WebSocketServer::SetCertificatePath(std::string path) {
  std::lock_guard lock(tls_mutex_);
  certificate_path_ = std::move(path);
}

void WebSocketServer::ReloadCertificate() {
  const std::string path = CertificatePath();
  if (path.empty()) return;
  auto context = LoadTlsContext(path);  // a bad file throws here: the context in use stays
  std::lock_guard lock(tls_mutex_);
  if (use_ssl_) tls_context_ = std::move(context);
}

std::shared_ptr<asio::ssl::context> WebSocketServer::TlsContext() const {
  std::lock_guard lock(tls_mutex_);
  return tls_context_;
}

void WebSocketServer::SetActive(bool active) {
  std::unique_lock state(state_mutex_);
  if (active == active_) return;
  if (active) {
    // A set path is loaded, TLS on or off: a bad file shows at start, not at the first panel.
    const bool use_ssl = UseSSL();
    const std::string path = CertificatePath();
    auto context = use_ssl || !path.empty() ? LoadTlsContext(path) : nullptr;
    {
      std::lock_guard lock(tls_mutex_);
      tls_context_ = use_ssl ? std::move(context) : nullptr;
    }
    Listen();
    active_ = true;
    return;
  }
  for (const auto& worker : workers_)
    if (worker.get_id() == std::this_thread::get_id())
      throw std::logic_error("the server cannot be deactivated from one of its own connections");

  // Stop accepting first, so that the set of connections to close can only shrink.
  std::promise<void> closed;
  asio::post(acceptors_.front()->get_executor(), [this, &closed] {
    for (auto& acceptor : acceptors_) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::shared_ptr<WebSocketConnection>> open;
  {
    std::lock_guard lock(registry_mutex_);
    registering_ = false;
    open.assign(connections_.begin(), connections_.end());
  }
  for (const auto& connection : open) connection->CloseWith(kCloseGoingAway);
  open.clear();
  {
    std::unique_lock lock(registry_mutex_);
    registry_empty_.wait(lock, [this] { return connections_.empty(); });
  }
  active_ = false;
  io_->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  fanout_.Clear();  // what it still holds keeps sockets of this io_context
  acceptors_.clear();
  strands_.clear();  // before the io_context: a strand must not outlive its service
  io_.reset();
}

void WebSocketServer::Listen() {
  const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  if (port_ < 0 || port_ > 65535) throw WebSocketException(kBindError);
  // Port 0 asks for any free port: the IPv6 listener must get the one IPv4 got, so try again
  // when another program holds it on IPv6.
  for (int attempt = 0;; ++attempt) {
    io_ = std::make_unique<asio::io_context>(threads);
    if (Bind()) break;
    acceptors_.clear();
    io_.reset();  // Bind's strand is gone with Bind: nothing refers to this io_context any more
    if (port_ != 0 || attempt == 20) throw WebSocketException(kBindError);
  }
  strands_.clear();
  accept_failures_ = 0;
  fanout_.Reset(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < kStrands; ++i) strands_.push_back(asio::make_strand(*io_));
  {
    std::lock_guard lock(registry_mutex_);
    registering_ = true;  // accepted connections may register from now on
  }
  for (auto& acceptor : acceptors_) DoAccept(*acceptor);
  for (int i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      auto work = asio::make_work_guard(*io_);
      for (;;) {
        try {
          io_->run();
          WebSocketConnection::ReleaseWorkerBuffers();
          return;
        } catch (const std::exception& e) {
          // A handler failed where no connection could catch it: keep serving the others.
          ReportHandlerError(e.what());
        }
      }
    });
  }
}

bool WebSocketServer::Bind() {
  const auto strand = asio::make_strand(*io_);  // the acceptors' handlers never overlap
  std::uint16_t port = static_cast<std::uint16_t>(port_);
  for (const auto& protocol : {tcp::v4(), tcp::v6()}) {
    boost::system::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(strand);
    acceptor->open(protocol, ec);
    if (ec && protocol == tcp::v6()) break;  // no IPv6 on this machine
    if (!ec && protocol == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
#ifndef _WIN32
    // Lets a restarted server bind while the connections it closed itself linger in TIME_WAIT.
    // On Linux this never lets two servers listen on one port; on Windows it would, so not there.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor->bind(tcp::endpoint(protocol, port), ec);
    if (ec == boost::system::errc::address_not_available && protocol == tcp::v6()) break;
    if (!ec) acceptor->listen(kBacklog, ec);
    if (ec) return false;
    port = acceptor->local_endpoint().port();
    acceptors_.push_back(std::move(acceptor));
  }
  port_ = port;
  return true;
}

Strand WebSocketServer::NextStrand() {
  // Called before the workers run, then only on the acceptors' strand: the count needs no lock.
  return strands_[next_strand_++ % strands_.size()];
}

void WebSocketServer::DoAccept(tcp::acceptor& acceptor) {
  acceptor.async_accept(NextStrand(), [this, &acceptor](const boost::system::error_code& ec,
                                                       PeerSocket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (accept_failures_ != 0) {
        ReportError("Accepting connections again, after " + std::to_string(accept_failures_) +
                    " failed attempts.");
        accept_failures_ = 0;
      }
      EnableKeepAlive(socket);
      auto connection = std::make_shared<WebSocketConnection>(*this, std::move(socket));
      auto start = [this, connection, context = TlsContext()]() mutable {
        if (!context) return DoConnect(connection);
        // A TLS peer becomes a connection, with its connect event, only once its handshake is done.
        connection->StartTls(std::move(context), [this, connection] { DoConnect(connection); });
      };
      asio::dispatch(connection->socket_.get_executor(), std::move(start));
      return DoAccept(acceptor);
    }
    // Out of descriptors or memory: wait a moment instead of spinning on the error, and say so
    // once for the whole burst, not once per attempt.
    if (accept_failures_++ == 0) ReportError("Cannot accept connections: " + ec.message() + ". Retrying.");
    auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
    timer->async_wait([this, &acceptor, timer](const boost::system::error_code& wait_ec) {
      if (!wait_ec && acceptor.is_open()) DoAccept(acceptor);
    });
  });
}

void WebSocketServer::DoConnect(const std::shared_ptr<WebSocketConnection>& connection) {
  bool joined = false;
  {
    std::lock_guard lock(registry_mutex_);
    if (registering_) {
      connection->id_ = next_id_++;
      connection->registry_pos_ = connections_.insert(connections_.end(), connection);
      joined = true;
    }
  }
  // Accepted just as the server stopped: never announced, so it goes without events.
  if (!joined) return connection->End(WebSocketConnection::Ending::kAtOnce);
  connection->MarkAnnounced();
  counters_.Accepted();
  try {
    if (OnConnect) OnConnect(*this, *connection);
  } catch (const std::exception& e) {
    ReportHandlerError(e.what());
    return connection->End(WebSocketConnection::Ending::kAtOnce);  // never left registered with nothing reading it
  }
  connection->Start();
}

void WebSocketServer::DoDisconnect(const std::shared_ptr<WebSocketConnection>& connection) {
  RemoveTarget(*connection);
  try {
    if (OnDisconnect) OnDisconnect(*this, *connection);
  } catch (const std::exception& e) {
    ReportHandlerError(e.what());  // the connection still leaves the registry: a stop waits for it
  }
  std::lock_guard lock(registry_mutex_);
  connections_.erase(connection->registry_pos_);
  if (connections_.empty()) registry_empty_.notify_all();
}

void WebSocketServer::DoCommandGet(WebSocketConnection& connection, const http::request_header<>& request) {
  const int status = AnswerStatus(request, [this](std::string_view origin) { return OriginAllowed(origin); });
  if (status == 101) {
    if (AdmitUpgrade(connection, request)) connection.Handshake(request);
    return;
  }
  // Only what would be a plain 404 can be a path of the owner's: upgrades and "/" stay as they are.
  const bool head = request.method() == http::verb::head;
  if (status == 404 && OnPlainGet && (head || request.method() == http::verb::get)) {
    const auto target = request.target();
    const std::string path = DocumentOf({target.data(), target.size()});
    const auto if_none_match = request[http::field::if_none_match];
    const PlainRequest plain{head, path, {if_none_match.data(), if_none_match.size()}};
    if (auto reply = OnPlainGet(*this, connection, plain)) return connection.Answer(*reply, head);
  }
  connection.Answer(status);
}

bool WebSocketServer::AdmitUpgrade(WebSocketConnection& connection, const http::request_header<>& request) {
  const auto target = request.target();
  std::string room;
  if (RoomsOn()) {
    auto named = RoomOf({target.data(), target.size()});
    if (!named) {
      connection.Answer(PlainReply{400, "text/plain; charset=utf-8",
                                   "Bad room: the path names a room of 1 to 64 letters, digits, '.', '_' or '-'.\n"});
      return false;
    }
    room = std::move(*named);
  }
  if (policy_) {
    const WebSocketRequest headers(request);
    const std::optional<std::string> key = PresentedKey({target.data(), target.size()}, headers.Protocol());
    // Read before the key is judged: a change in between is judged again at the first message.
    const std::uint64_t generation = policy_->Generation();
    const auto verdict = key ? policy_->Admit(std::string_view(*key), room) : policy_->Admit(std::nullopt, room);
    if (verdict == SendPolicy::Verdict::kRefused) {
      try {
        if (OnKeyRefused) OnKeyRefused(*this, connection);
      } catch (const std::exception& e) {
        ReportHandlerError(e.what());
      }
      connection.Answer(403);
      return false;
    }
    if (verdict == SendPolicy::Verdict::kStation) connection.AdmitAsStation(*key, generation);
  }
  if (!EnterRoom(connection, room)) {
    // A flood of invented names must not fill the log: one line a second says it goes on.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto next = rooms_full_reported_.load(std::memory_order_relaxed);
    const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
    if (now >= next && rooms_full_reported_.compare_exchange_strong(next, now + second, std::memory_order_relaxed)) {
      try {
        if (OnRoomsFull) OnRoomsFull(*this, connection);
      } catch (const std::exception& e) {
        ReportHandlerError(e.what());
      }
    }
    connection.Answer(PlainReply{503, "text/plain; charset=utf-8", "too many rooms\n"});
    return false;
  }
  return true;
}

void WebSocketServer::DoMessageReceived(WebSocketConnection& connection, std::string_view message) {
  if (OnMessageReceived && connection.HandshakeResponseSent()) OnMessageReceived(*this, connection, message);
}

void WebSocketServer::DoRateExceeded(WebSocketConnection& connection) {
  try {
    if (OnRateExceeded) OnRateExceeded(*this, connection);
  } catch (const std::exception& e) {
    ReportHandlerError(e.what());
  }
}

void WebSocketServer::DoNoKey(WebSocketConnection& connection) {
  try {
    if (OnNoKey) OnNoKey(*this, connection);
  } catch (const std::exception& e) {
    ReportHandlerError(e.what());
  }
}

void WebSocketServer::DoRoomEntered(WebSocketConnection& connection) {
  if (!RoomsOn()) return;
  try {
    if (OnRoomEntered) OnRoomEntered(*this, connection);
  } catch (const std::exception& e) {
    ReportHandlerError(e.what());
  }
}

bool WebSocketServer::OriginAllowed(std::string_view origin) const {
  origin = Trim(origin);
  if (allowed_origins_.empty() || origin.empty()) return true;
  return std::any_of(allowed_origins_.begin(), allowed_origins_.end(),
                     [origin](const std::string& allowed) { return EqualsIgnoringCase(allowed, origin); });
}

bool WebSocketServer::EnterRoom(WebSocketConnection& connection, const std::string& name) {
  std::lock_guard lock(registry_mutex_);
  Room* room = RoomsOn() ? OpenRoomLocked(name) : lobby_.get();
  if (!room) return false;
  if (room->empty_listed) {
    empty_rooms_.erase(room->empty_pos);
    room->empty_listed = false;
  }
  ++room->clients;
  // Rooms off, every client is in the lobby, and holds no share of it.
  if (RoomsOn()) connection.room_ = rooms_.find(room->name)->second;
  connection.in_room_ = true;
  return true;
}

Room* WebSocketServer::OpenRoomLocked(std::string_view name) {
  if (const auto it = rooms_.find(name); it != rooms_.end()) return it->second.get();
  if (rooms_.size() >= max_rooms_) {
    if (empty_rooms_.empty()) return nullptr;
    CloseRoomLocked(*empty_rooms_.front());  // the one empty the longest
  }
  auto room = std::make_shared<Room>(std::string(name));
  Room* opened = room.get();
  rooms_.emplace(opened->name, std::move(room));
  return opened;
}

void WebSocketServer::CloseRoomLocked(Room& room) {
  for (const auto kept : room.kept) {
    history_cost_ -= Outbound::Cost(*kept->frame);
    history_.erase(kept);
  }
  room.kept.clear();
  if (room.empty_listed) empty_rooms_.erase(room.empty_pos);
  room.empty_listed = false;
  const auto it = rooms_.find(room.name);
  const std::shared_ptr<Room> last = std::move(it->second);  // freed once out of the map, not within its erase
  rooms_.erase(it);
}

void WebSocketServer::RoomEmptiedLocked(Room& room) {
  if (room.clients != 0 || &room == lobby_.get()) return;
  if (room.kept.empty()) return CloseRoomLocked(room);
  room.empty_pos = empty_rooms_.insert(empty_rooms_.end(), &room);
  room.empty_listed = true;
}

Room& WebSocketServer::RoomOfLocked(const WebSocketConnection& connection) {
  return connection.room_ ? *connection.room_ : *lobby_;
}

void WebSocketServer::AddTarget(WebSocketConnection& connection) {
  std::lock_guard lock(registry_mutex_);
  Room& room = RoomOfLocked(connection);
  // Under the registry lock: every message is either in the history or reaches this connection
  // through the next broadcast's snapshot, never both and never neither, and in order.
  std::size_t bytes = 0;
  for (const auto kept : room.kept) {
    connection.Enqueue(kept->frame);
    bytes += kept->frame->size();
  }
  counters_.Replayed(room.kept.size(), bytes);
  connection.room_prev_ = room.last;
  connection.room_next_ = nullptr;
  (room.last ? room.last->room_next_ : room.first) = &connection;
  room.last = &connection;
  ++room.member_count;
  connection.target_ = true;
  ++target_count_;
  room.targets.reset();  // the next broadcast takes a new snapshot
}

void WebSocketServer::RemoveTarget(WebSocketConnection& connection) {
  std::lock_guard lock(registry_mutex_);
  Room& room = RoomOfLocked(connection);
  if (connection.target_) {
    connection.target_ = false;
    --target_count_;
    (connection.room_prev_ ? connection.room_prev_->room_next_ : room.first) = connection.room_next_;
    (connection.room_next_ ? connection.room_next_->room_prev_ : room.last) = connection.room_prev_;
    connection.room_prev_ = connection.room_next_ = nullptr;
    --room.member_count;
    room.targets.reset();  // and lets go of a connection that has gone
  }
  if (connection.in_room_) {
    connection.in_room_ = false;
    --room.clients;
    RoomEmptiedLocked(room);
  }
}

void WebSocketServer::BroadcastMessage(std::string_view message, std::string_view room) {
  Broadcast(std::make_shared<const Bytes>(EncodeTextFrame(message)), true, room);
}

void WebSocketServer::BroadcastData(std::span<const std::uint8_t> data, std::string_view room) {
  Broadcast(std::make_shared<const Bytes>(EncodeFrame(kBinary, data)), false, room);
}

void WebSocketServer::SetHistory(std::size_t messages, std::size_t budget) {
  std::lock_guard lock(registry_mutex_);
  history_limit_ = messages;
  history_budget_ = budget;
  while (!history_.empty() && history_cost_ > history_budget_) ForgetOldestLocked();
  std::vector<Room*> rooms{lobby_.get()};
  for (const auto& entry : rooms_) rooms.push_back(entry.second.get());
  for (Room* room : rooms) {
    while (room->kept.size() > history_limit_) {
      history_cost_ -= Outbound::Cost(*room->kept.front()->frame);
      history_.erase(room->kept.front());
      room->kept.pop_front();
    }
  }
}

void WebSocketServer::SetRooms(std::size_t max_rooms) {
  std::lock_guard lock(registry_mutex_);
  max_rooms_ = max_rooms;
}

void WebSocketServer::RememberLocked(Room& room, SharedFrame frame) {
  // Counted as a joining peer's queue counts it, so that the replay always fits in its budget;
  // a message that alone would not fit is not kept: the older ones stay.
  const std::size_t cost = Outbound::Cost(*frame);
  if (history_limit_ == 0 || cost > history_budget_) return;
  history_cost_ += cost;
  room.kept.push_back(history_.insert(history_.end(), KeptMessage{std::move(frame), &room}));
  if (room.kept.size() > history_limit_) {
    history_cost_ -= Outbound::Cost(*room.kept.front()->frame);
    history_.erase(room.kept.front());
    room.kept.pop_front();
  }
  while (history_cost_ > history_budget_) ForgetOldestLocked();
}

void WebSocketServer::ForgetOldestLocked() {
  Room& room = *history_.front().room;
  history_cost_ -= Outbound::Cost(*history_.front().frame);
  history_.pop_front();
  room.kept.pop_front();  // its oldest is every room's oldest
  // An empty room is kept only for its messages.
  if (room.kept.empty() && room.empty_listed) CloseRoomLocked(room);
}

std::vector<RoomSample> WebSocketServer::Rooms() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<RoomSample> rooms;
  rooms.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_) rooms.push_back({room->name, room->member_count, room->messages});
  std::sort(rooms.begin(), rooms.end(), [](const RoomSample& a, const RoomSample& b) { return a.name < b.name; });
  return rooms;
}

void WebSocketServer::Broadcast(SharedFrame frame, bool remember, std::string_view room_name) {
  std::size_t reached = 0;
  {
    std::lock_guard lock(registry_mutex_);
    Room* room = lobby_.get();
    if (RoomsOn()) {
      const auto it = rooms_.find(room_name);
      // A room nobody here is in (a message from another server) is opened for its history, where
      // there is a place.
      room = it != rooms_.end() ? it->second.get()
             : remember && history_limit_ > 0 ? OpenRoomLocked(room_name) : nullptr;
    }
    if (!room) {
      if (registering_) counters_.Relayed(0, frame->size());
      return;
    }
    ++room->messages;
    if (remember) RememberLocked(*room, frame);
    if (registering_ && room->member_count != 0) {
      if (!room->targets) {
        // Taken when a broadcast follows a change, not at each change: a burst of connections
        // costs one pass over the room instead of a copy of the list per connection.
        auto snapshot = std::make_shared<FanOut::Targets>();
        snapshot->slices.resize(fanout_.SliceCount());
        for (WebSocketConnection* c = room->first; c; c = c->room_next_)
          snapshot->slices[fanout_.SliceOf(c->id_)].push_back(c->shared_from_this());
        snapshot->count = room->member_count;
        room->targets = std::move(snapshot);
      }
      reached = room->targets->count;
      // Queued under the registry lock: every slice takes the broadcasts in this one order.
      const std::vector<std::size_t> idle = fanout_.Queue(frame, room->targets);
      // Each slice's turn on a worker: a large room goes out on every core, and a burst of
      // broadcasts queued meanwhile goes out with it, in one write per peer. Posted under the
      // lock, while a stop cannot have taken the workers away.
      for (const std::size_t slice : idle) asio::post(*io_, [this, slice] { ServeSlice(slice); });
    }
    // A room opened just now for its history: listed as empty, or gone when it kept nothing.
    if (room->clients == 0 && !room->empty_listed) RoomEmptiedLocked(*room);
    if (!registering_) return;  // not serving: no peer to reach
  }
  counters_.Relayed(reached, frame->size());
}

void WebSocketServer::ServeSlice(std::size_t slice) {
  const FanOut::Turn turn = fanout_.Serve(slice);
  HoldSendersUntil(turn.hold_until);
  // The rest waits in line behind whatever else the workers have to do.
  if (turn.more) asio::post(*io_, [this, slice] { ServeSlice(slice); });
}

void WebSocketServer::HoldSendersUntil(Outbound::TimePoint until) {
  const auto ticks = until.time_since_epoch().count();
  auto held = senders_held_until_.load(std::memory_order_relaxed);
  while (held < ticks && !senders_held_until_.compare_exchange_weak(held, ticks, std::memory_order_relaxed)) {
  }
}

std::chrono::nanoseconds WebSocketServer::SendersHeldFor() const {
  // More broadcasts waiting than the workers get through: the senders wait for them too.
  const bool backlog = fanout_.WaitingCost() > limits_.HoldAbove();
  if (!backlog && peers_over_mark_.load(std::memory_order_relaxed) == 0) return {};  // no clock read
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (!backlog && now >= senders_held_until_.load(std::memory_order_relaxed)) return {};
  return kSenderRecheck;
}

void WebSocketServer::ReportHandlerError(std::string_view what) { ReportError(what); }

void WebSocketServer::ReportError(std::string_view text) noexcept {
  try {
    if (OnError) OnError(*this, text);
  } catch (const std::exception&) {
    // Nowhere left to say it; the server goes on.
  }
}

std::mutex& WebSocketServer::OutMutexFor(const WebSocketConnection* connection) {
  // Connections are allocated some hundred bytes apart: the low bits say nothing.
  const auto key = reinterpret_cast<std::uintptr_t>(connection) >> 8;
  return out_mutexes_[(key ^ key >> 7) % out_mutexes_.size()];
}

std::size_t WebSocketServer::ConnectionCount() const {
  std::lock_guard lock(registry_mutex_);
  return connections_.size();
}

std::size_t WebSocketServer::UpgradedCount() const {
  std::lock_guard lock(registry_mutex_);
  return target_count_;
}

std::vector<ConnectionInfo> WebSocketServer::ConnectionSnapshot(std::size_t limit) const {
  std::vector<ConnectionInfo> snapshot;
  std::lock_guard lock(registry_mutex_);
  snapshot.reserve(std::min(limit, connections_.size()));
  for (const auto& connection : connections_) {
    if (snapshot.size() == limit) break;
    snapshot.push_back({connection->peer_ip_, connection->accepted_, connection->HandshakeResponseSent(),
                        connection->has_sent_.load(std::memory_order_relaxed), connection->out_.QueuedCost()});
  }
  return snapshot;
}

}  // namespace painel
