#include "websocket/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>

#include "websocket/asio_ssl.h"
#include "websocket/keep_alive.h"
#include "websocket/worker_count.h"

namespace painel {
namespace {

/// Connections waiting to be accepted: as many as the system allows (Linux caps it at
/// net.core.somaxconn), so that every panel of a large installation that reconnects at once, after a
/// restart or a network blip, is taken in one go instead of retrying its SYN a second later.
constexpr int kBacklog = asio::socket_base::max_listen_connections;
/// Strands the connections take in turn: many more than worker threads, so that two busy
/// connections rarely wait for each other, and few enough to cost nothing per connection.
constexpr std::size_t kStrands = 128;
constexpr const char* kBindError = "Could not bind socket. Address and port are already in use.";
constexpr const char* kCertificateError = "Could not load certificate.";
constexpr const char* kKeyError = "Could not load key, check password.";
constexpr const char* kRootError = "Could not load root certificate.";
/// The server whose worker this thread is; null on every other thread.
thread_local const WebSocketServer* served_by_this_thread = nullptr;

/// Keep-alive probes after a minute of silence, so that an unplugged panel is noticed within a few
/// minutes instead of the system's two hours.
constexpr KeepAliveProbes kPeerProbes{.idle_seconds = 60, .interval_seconds = 10, .count = 6};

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
  context->set_verify_mode(ssl::verify_none);  // clients have no certificates
  // An encrypted key fails here instead of asking for a password on a terminal nobody watches.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  // OpenSSL would only say that loading failed: a file the account may not read is named, with the
  // system's reason, so that the operator mends its owner or mode rather than its content.
  // A FIFO or a device would hold the start or the reload until someone writes to it.
  std::error_code not_there;
  if (const auto type = std::filesystem::status(path, not_there).type();
      !not_there && type != std::filesystem::file_type::regular)
    throw WebSocketException(std::string(kCertificateError) + " " + path + ": not a regular file.");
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

WebSocketServer::WebSocketServer(int port) : port_(port) {}

WebSocketServer::~WebSocketServer() { SetActive(false); }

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
  // Before the turn: a stop that holds it waits for this very thread.
  if (served_by_this_thread == this)
    throw std::logic_error("the server cannot be activated or deactivated from one of its own connections");
  std::lock_guard turn(activation_mutex_);
  if (active == (state_.load() == State::kActive)) return;
  if (active) {
    // A set path is loaded, TLS on or off: a bad file shows at start, not at the first panel.
    const bool use_ssl = UseSSL();
    const std::string path = CertificatePath();
    auto context = use_ssl || !path.empty() ? LoadTlsContext(path) : nullptr;
    {
      std::lock_guard lock(tls_mutex_);
      tls_context_ = use_ssl ? std::move(context) : nullptr;
    }
    Listen();  // active from its first accept on
    return;
  }
  state_.store(State::kStopping, std::memory_order_release);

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
    rooms_.StopServing();
    open.assign(connections_.begin(), connections_.end());
  }
  for (const auto& connection : open) connection->CloseWith(kCloseGoingAway);
  open.clear();
  {
    std::unique_lock lock(registry_mutex_);
    registry_empty_.wait(lock, [this] { return connections_.empty(); });
  }
  io_->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  rooms_.Clear();  // what its fan-out still holds keeps sockets of this io_context
  acceptors_.clear();
  strands_.clear();  // before the io_context: a strand must not outlive its service
  io_.reset();
  state_.store(State::kInactive, std::memory_order_release);
}

void WebSocketServer::Listen() {
  const int wanted = port_.load();
  if (wanted < 0 || wanted > 65535) throw WebSocketException(kBindError);
  const int threads = WorkerCount();
  // Port 0 asks for any free port: the IPv6 listener must get the one IPv4 got, so try again
  // when another program holds it on IPv6.
  for (int attempt = 0;; ++attempt) {
    io_ = std::make_unique<asio::io_context>(threads);
    if (Bind(wanted)) break;
    acceptors_.clear();
    io_.reset();  // Bind's strand is gone with Bind: nothing refers to this io_context any more
    if (wanted != 0 || attempt == 20) throw WebSocketException(kBindError);
  }
  strands_.clear();
  accept_failures_ = 0;
  rooms_.StartServing(static_cast<std::size_t>(threads), *io_);
  for (std::size_t i = 0; i < kStrands; ++i) strands_.push_back(asio::make_strand(*io_));
  {
    std::lock_guard lock(registry_mutex_);
    registering_ = true;  // accepted connections may register from now on
  }
  // Before the first accept: an event handler that asks finds the server active.
  state_.store(State::kActive, std::memory_order_release);
  for (auto& acceptor : acceptors_) DoAccept(*acceptor);
  for (int i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      served_by_this_thread = this;
      auto work = asio::make_work_guard(*io_);
      for (;;) {
        try {
          io_->run();
          WebSocketConnection::ReleaseWorkerBuffers();
          return;
        } catch (const std::exception& e) {
          // A handler failed where no connection could catch it: keep serving the others.
          ReportError(e.what());
        }
      }
    });
  }
}

bool WebSocketServer::Bind(int wanted) {
  const auto strand = asio::make_strand(*io_);  // the acceptors' handlers never overlap
  std::uint16_t port = static_cast<std::uint16_t>(wanted);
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
  port_.store(port, std::memory_order_release);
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
      EnableKeepAlive(socket, kPeerProbes);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // a call is one small frame: send it now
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
  connection->EnterHttp();
  counters_.Accepted();
  try {
    if (OnConnect) OnConnect(*this, *connection);
  } catch (const std::exception& e) {
    ReportError(e.what());
    return connection->End(WebSocketConnection::Ending::kAtOnce);  // never left registered with nothing reading it
  }
  connection->Start();
}

void WebSocketServer::DoDisconnect(const std::shared_ptr<WebSocketConnection>& connection) {
  RemoveTarget(*connection);
  try {
    if (OnDisconnect) OnDisconnect(*this, *connection);
  } catch (const std::exception& e) {
    ReportError(e.what());  // the connection still leaves the registry: a stop waits for it
  }
  std::lock_guard lock(registry_mutex_);
  connections_.erase(connection->registry_pos_);
  if (connections_.empty()) registry_empty_.notify_all();
}

void WebSocketServer::DoRateExceeded(WebSocketConnection& connection) {
  try {
    if (OnRateExceeded) OnRateExceeded(*this, connection);
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
}

void WebSocketServer::DoSendRefused(WebSocketConnection& connection) {
  try {
    if (OnSendRefused) OnSendRefused(*this, connection);
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
}

void WebSocketServer::DoRoomEntered(WebSocketConnection& connection) {
  if (!RoomsOn()) return;
  try {
    if (OnRoomEntered) OnRoomEntered(*this, connection);
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
}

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

}  // namespace painel
