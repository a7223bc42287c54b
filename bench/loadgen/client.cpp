/*
 * Drives many non-blocking WebSocket client connections from a single epoll set, over plain TCP or
 * TLS. Each client moves from connecting, through TLS when that is on, to the upgrade exchange and
 * then to open, and PollOnce() picks the handler for an event by that state. Outgoing frames
 * gather in the client's own buffer until Flush(); incoming bytes pass through one read buffer
 * shared by all clients, and what a read leaves incomplete is kept per client. ReportTo() must
 * come before the first ConnectAll() or PollOnce(), because polling calls the workload without
 * checking that it is set. PresentKey() counts only until the client's upgrade request is built.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "clock.h"
#include "fatal.h"
#include "handshake.h"

namespace {

// Frames are parsed in place in this buffer, so an incoming frame must fit in it whole, header
// included.
constexpr std::size_t kReadBuffer = 256 * 1024;
// Epoll tags are otherwise client indexes of 32 bits, so a tag with all 64 bits set cannot collide
// with one.
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};

}  // namespace

Connections::Connections(const Options& options) : o_(options), read_buffer_(kReadBuffer) {
  Resolve();
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw Fatal(Errno("epoll_create1"));
  // Sized here and not again: handlers hold Client references across callbacks and nested calls,
  // and a resize would leave them dangling.
  clients_.resize(o_.clients);
  if (o_.tls) SetUpTls();
  // The timeout is in seconds and runs from here, so connecting uses it up too.
  deadline_ns_ = NowNs() + static_cast<std::uint64_t>(o_.timeout * 1e9);
}

Connections::~Connections() {
  for (const auto& c : clients_) {
    // Both free calls accept null, as on a plain TCP run. SSL_set_fd() does not hand over
    // ownership of the socket, hence the separate close().
    SSL_free(c.ssl);
    if (c.fd >= 0) close(c.fd);
  }
  SSL_CTX_free(tls_);
  if (epoll_ >= 0) close(epoll_);
}

// Replaces the client's whole state, so a caller that gets true must return at once. Neither
// started_ nor open_ changes: to ConnectAll() the client is still in progress and keeps its place
// among the parallel connects.
bool Connections::Retry(std::uint32_t i) {
  if (!o_.storm) return false;
  Client& c = clients_[i];
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  SSL_free(c.ssl);
  c.ssl = nullptr;
  close(c.fd);
  const bool presents_key = c.presents_key;
  c = Client();
  c.presents_key = presents_key;
  ++retries_;
  StartConnect(i);
  return true;
}

void Connections::SetUpTls() {
  tls_ = SSL_CTX_new(TLS_client_method());
  if (!tls_) throw Fatal("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  // Thousands of idle clients: no record buffers kept while idle. Read-ahead: fewer reads.
  SSL_CTX_set_mode(tls_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                             SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(tls_, 1);
  if (o_.tls_ca.empty()) {
    SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
    return;
  }
  if (SSL_CTX_load_verify_locations(tls_, o_.tls_ca.c_str(), nullptr) != 1)
    throw Fatal("cannot read the certificates in " + o_.tls_ca);
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
  // The server is reached by its loopback address: that is what its certificate must name.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(tls_), o_.host.c_str()) != 1)
    throw Fatal("cannot check the certificate against " + o_.host);
}

// --- connecting -----------------------------------------------------------------------------

void Connections::Resolve() {
  std::memset(&address_, 0, sizeof address_);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address_);
  if (inet_pton(AF_INET, o_.host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) Usage("only loopback addresses are allowed");
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o_.port);
    address_length_ = sizeof *v4;
  } else if (inet_pton(AF_INET6, o_.host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) Usage("only loopback addresses are allowed");
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o_.port);
    address_length_ = sizeof *v6;
  } else {
    Usage("--host must be a numeric loopback address");
  }
  second_address_ = address_;
  const std::uint16_t second = htons(o_.second_port ? o_.second_port : o_.port);
  if (address_.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&second_address_)->sin_port = second;
  else
    reinterpret_cast<sockaddr_in6*>(&second_address_)->sin6_port = second;
}

void Connections::ConnectAll(std::uint32_t until) {
  if (until == 0) until = o_.clients;
  // Carries over clients begun but not yet open, so a later call with a higher target continues
  // where the earlier one stopped. The target must not exceed the client count, since started_
  // indexes clients_.
  std::uint32_t in_progress = started_ - open_;
  while (open_ < until) {
    while (started_ < until && in_progress < o_.connect_parallel) {
      StartConnect(started_++);
      ++in_progress;
    }
    // One poll may open several connections, and each frees a place. With 16 allowed in parallel
    // and 3 opened by this poll, 13 stay in progress and the next round starts 3 more. The 100 ms
    // limit lets the deadline be checked even when nothing happens.
    const std::uint32_t before = open_;
    PollOnce(100);
    in_progress -= open_ - before;
    if (NowNs() > deadline_ns_)
      throw Fatal("time ran out with " + std::to_string(open_) + " of " + std::to_string(o_.clients) +
                  " connections open");
  }
}

void Connections::StartConnect(std::uint32_t i) {
  Client& c = clients_[i];
  c.fd = socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) throw Fatal(Errno("socket (raise the open-files limit: ulimit -n)"));
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (o_.sources > 0) BindSource(c.fd, i);
  // The halves split by index, rounding down: of 5 clients, 0 and 1 use the first address and 2 to
  // 4 the second.
  const sockaddr_storage& to = i >= o_.clients / 2 ? second_address_ : address_;
  // EINPROGRESS is the normal answer on a non-blocking socket. The outcome shows up later as an
  // event on it, which PollOnce() passes to OnConnected().
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), address_length_) != 0 && errno != EINPROGRESS)
    throw Fatal(Errno("connect"));
  c.state = State::kConnecting;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = i;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) throw Fatal(Errno("epoll_ctl"));
}

/// Client i's source address: 127.0.0.2 and up, the clients spread evenly over --sources of them.
/// The port is left to connect(), which needs it unique per server address only.
void Connections::BindSource(int fd, std::uint32_t i) {
  if (address_.ss_family != AF_INET) throw Fatal("--sources needs an IPv4 server address");
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) + 2 + static_cast<std::uint32_t>(std::uint64_t{i} * o_.sources / o_.clients));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) throw Fatal(Errno("bind to a source address"));
}

void Connections::OnConnected(std::uint32_t i) {
  Client& c = clients_[i];
  int error = 0;
  socklen_t length = sizeof error;
  // A failed connect wakes epoll too, so the event alone proves nothing; SO_ERROR holds the real
  // result.
  getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    if (Retry(i)) return;
    throw Fatal("connect: " + std::string(std::strerror(error)));
  }
  if (!tls_) return SendUpgrade(i);
  c.ssl = SSL_new(tls_);
  if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1) throw Fatal("SSL_new failed");
  SSL_set_connect_state(c.ssl);
  c.state = State::kTls;
  ContinueTls(i);
}

void Connections::ContinueTls(std::uint32_t i) {
  Client& c = clients_[i];
  // SSL_get_error() also looks at the thread's error queue, which all connections share. An old
  // entry from another client would make a mere "want read" look like a failure.
  ERR_clear_error();
  const int result = SSL_do_handshake(c.ssl);
  if (result == 1) return SendUpgrade(i);
  switch (SSL_get_error(c.ssl, result)) {
    case SSL_ERROR_WANT_READ:
      // The handshake resumes from PollOnce() at the next event. Changing the watch makes epoll
      // check readiness afresh, so bytes that arrived just before it are still reported.
      return SetWatch(i, false);
    case SSL_ERROR_WANT_WRITE:
      return SetWatch(i, true);
    default: {
      if (Retry(i)) return;
      const long verified = SSL_get_verify_result(c.ssl);
      if (verified != X509_V_OK)
        throw Fatal("the server's certificate: " + std::string(X509_verify_cert_error_string(verified)));
      // This text stands when OpenSSL queued no error of its own.
      char reason[256] = "the server ended it";
      if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
      throw Fatal("TLS handshake failed: " + std::string(reason));
    }
  }
}

void Connections::SendUpgrade(std::uint32_t i) {
  Client& c = clients_[i];
  unsigned char raw[16];
  // Two 64-bit draws fill the 16 random bytes that a WebSocket key encodes.
  for (int k = 0; k < 16; k += 8) {
    const std::uint64_t r = rng_.Next();
    std::memcpy(raw + k, &r, 8);
  }
  c.key = Base64(raw, sizeof raw);
  c.out = UpgradeRequest({.host = o_.host,
                          .port = o_.port,
                          .room = o_.room,
                          .key = c.key,
                          .station_key = c.presents_key ? std::string_view(o_.key) : std::string_view()});
  c.state = State::kHandshake;
  // Must come before Flush(): it ends the write watch left from connecting or TLS and sets
  // want_write to match. Flush() then arms EPOLLOUT again only if the socket cannot take the whole
  // request.
  SetWatch(i, false);
  Flush(i);
}

void Connections::OnHandshakeBytes(std::uint32_t i) {
  Client& c = clients_[i];
  char buffer[4096];
  std::string::size_type end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = ReadSome(c, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      if (Retry(i)) return;
      throw Fatal(Errno("read during the handshake"));
    }
    if (n == 0) {
      if (Retry(i)) return;
      throw Fatal("the server closed a connection during the handshake");
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    // Searches everything gathered so far, not just the new bytes, because the blank line may be
    // split between two reads.
    end = c.in.find("\r\n\r\n");
    if (end == std::string::npos && c.in.size() > kMaxResponseHead) throw Fatal("handshake response head too long");
    // Drained (TLS gives a record at a time: only EAGAIN shows it there).
    if (end == std::string::npos && !c.ssl && static_cast<std::size_t>(n) < sizeof buffer) return;
  }
  // The end + 2 keeps the line break of the last header line and drops only the empty line after
  // it.
  CheckUpgradeResponse(c.in.substr(0, end + 2), c.key);
  c.in.erase(0, end + 4);  // frames right behind the head stay for the frame reader
  c.key.clear();
  c.key.shrink_to_fit();
  c.state = State::kOpen;
  ++open_;
  // Edge-triggered: whatever followed the head in the socket must be read now.
  OnReadable(i);
}

// --- the event loop -------------------------------------------------------------------------

void Connections::PollOnce(int timeout_ms) {
  epoll_event events[512];
  const int n = epoll_wait(epoll_, events, 512, timeout_ms);
  if (n < 0) {
    // A signal ends this poll early, without AfterEvents(); callers simply poll again.
    if (errno == EINTR) return;
    throw Fatal(Errno("epoll_wait"));
  }
  for (int k = 0; k < n; ++k) {
    const std::uint64_t tag = events[k].data.u64;
    // Must be tested before the cast below, which would cut the tag down to a bogus client index.
    if (tag == kTimerTag) {
      events_->OnTimer();
      continue;
    }
    const auto i = static_cast<std::uint32_t>(tag);
    Client& c = clients_[i];
    const std::uint32_t ev = events[k].events;
    if (c.state == State::kConnecting) {
      if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) OnConnected(i);
      continue;
    }
    if (c.state == State::kTls) {
      ContinueTls(i);
      continue;
    }
    if (ev & EPOLLOUT) Flush(i);
    // Errors and hang-ups take the read path as well, since the read is what returns the error or
    // the end of the stream.
    if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      if (c.state == State::kHandshake) OnHandshakeBytes(i);
      else OnReadable(i);
    }
  }
  events_->AfterEvents();
}

void Connections::WatchTimer(int fd) {
  epoll_event ev{};
  // Unlike the clients' sockets this is level-triggered: the descriptor is reported at every poll
  // while it stays readable. Nothing here reads it, so that falls to OnTimer().
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerTag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) throw Fatal(Errno("epoll_ctl"));
}

void Connections::UnwatchTimer(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void Connections::SetWatch(std::uint32_t i, bool write) {
  Client& c = clients_[i];
  epoll_event ev{};
  // Edge-triggered: an event announces new readiness once, so handlers must read or write until
  // EAGAIN, or until a short read on plain TCP.
  ev.events = EPOLLIN | EPOLLET | (write ? EPOLLOUT : 0u);
  ev.data.u64 = i;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) throw Fatal(Errno("epoll_ctl"));
  c.want_write = write;
}

// --- writing and reading --------------------------------------------------------------------

namespace {

/// An SSL_read or SSL_write that returned `result`, as read() and send() say it.
ssize_t AsSystemCall(SSL* ssl, int result) {
  if (result > 0) return result;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;  // close_notify
    case SSL_ERROR_SYSCALL:
      // Relies on the caller having cleared both errno and the error queue before the SSL call;
      // leftovers would turn a plain end into an error.
      if (ERR_peek_error() == 0 && errno == 0) return 0;  // the end, without close_notify
      // EAGAIN must not get out from here: callers would take it for "nothing now" and wait on a
      // connection that has failed.
      if (errno == 0 || errno == EAGAIN) errno = EPROTO;
      return -1;
    default:
      errno = EPROTO;
      return -1;
  }
}

}  // namespace

ssize_t Connections::ReadSome(Client& c, char* data, std::size_t size) {
  if (!c.ssl) return read(c.fd, data, size);
  ERR_clear_error();
  errno = 0;
  // SSL_read() takes an int, so the size is capped; the caller's loop deals with a shorter result.
  return AsSystemCall(c.ssl, SSL_read(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX))));
}

ssize_t Connections::WriteSome(Client& c, const char* data, std::size_t size) {
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and by
  // default kill the process, instead of returning EPIPE.
  if (!c.ssl) return send(c.fd, data, size, MSG_NOSIGNAL);
  ERR_clear_error();
  errno = 0;
  return AsSystemCall(c.ssl, SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX))));
}

void Connections::QueueFrame(Client& c, unsigned opcode, std::string_view payload) {
  // Client frames must be masked, and each gets a fresh mask from the low 32 bits of a draw.
  // Appending keeps frames in order behind bytes still unsent.
  AppendMaskedFrame(c.out, opcode, payload, static_cast<std::uint32_t>(rng_.Next()));
}

void Connections::Flush(std::uint32_t i) {
  Client& c = clients_[i];
  while (c.out_sent < c.out.size()) {
    // If the socket takes 600 of 1000 bytes, out_sent becomes 600 and the next Flush() starts
    // there. Frames queued in between may move the buffer, which SSL_write() accepts on a retry
    // only because of SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER.
    const ssize_t n = WriteSome(c, c.out.data() + c.out_sent, c.out.size() - c.out_sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!c.want_write) SetWatch(i, true);
        return;
      }
      throw Fatal(Errno("send"));
    }
    c.out_sent += static_cast<std::size_t>(n);
  }
  c.out.clear();
  c.out_sent = 0;
  // Everything is out, so later polls need not report that the socket is writable.
  if (c.want_write) SetWatch(i, false);
}

/// Reads until the socket is drained: a short read proves it, which saves the extra read that
/// would only return EAGAIN.
void Connections::OnReadable(std::uint32_t i) {
  Client& c = clients_[i];
  for (;;) {
    const std::size_t carried = c.in.size();
    const std::size_t room = read_buffer_.size() - carried;
    // Puts the cut frame from the last read in front of the new bytes, so the parser sees it in
    // one piece. It is copied, not moved: if the read brings nothing, c.in still holds it.
    std::memcpy(read_buffer_.data(), c.in.data(), carried);
    const ssize_t n = ReadSome(c, read_buffer_.data() + carried, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      throw Fatal(Errno("read"));
    }
    if (n == 0) throw Fatal("the server closed connection " + std::to_string(i));
    // One clock reading per read: every frame in it reached us at the same moment.
    const std::uint64_t now = NowNs();
    const std::size_t available = carried + static_cast<std::size_t>(n);
    const std::size_t used = HandleFrames(i, read_buffer_.data(), available, now);
    // With 10 bytes carried, 90 read and 70 used by whole frames, the last 30 wait here for the
    // next read.
    c.in.assign(read_buffer_.data() + used, available - used);
    if (!c.ssl && static_cast<std::size_t>(n) < room) break;  // TLS: a record at a time, up to EAGAIN
  }
  // Pongs queued while handling frames leave together here, along with anything the workload
  // queued for this client meanwhile.
  if (!c.out.empty()) Flush(i);
}

/// Handles every complete frame in `data`; returns how many bytes they took.
std::size_t Connections::HandleFrames(std::uint32_t i, const char* data, std::size_t size, std::uint64_t now) {
  std::size_t pos = 0;
  Frame frame;
  // Zero means the remaining bytes hold no complete frame, which ends the loop; the caller keeps
  // those bytes.
  while (const std::size_t taken = NextFrame(data + pos, size - pos, frame)) {
    pos += taken;
    switch (frame.opcode) {
      case kText:
        // Our messages are small: a server has no reason to fragment them.
        if (frame.fin) events_->OnText(i, frame.payload, now);
        else events_->OnStrayFrame();
        break;
      case kPing:
        QueueFrame(clients_[i], kPong, frame.payload);
        break;
      case kPong:
        break;
      case kClose:
        throw Fatal("the server closed connection " + std::to_string(i) + " with a close frame");
      default:
        events_->OnStrayFrame();
        break;
    }
  }
  return pos;
}

// --- the end --------------------------------------------------------------------------------

void Connections::CloseAll() {
  // The close code 1000 in network byte order: 0x03 * 256 + 0xE8 = 768 + 232.
  static constexpr char kNormal[] = {0x03, static_cast<char>(0xE8)};
  for (auto& c : clients_) {
    if (c.fd < 0) continue;
    if (c.state == State::kOpen) {
      c.out.clear();
      c.out_sent = 0;
      QueueFrame(c, kClose, std::string_view(kNormal, 2));
      // Tried once, with the result ignored: the socket is closed right after, without waiting for
      // the server's own close frame.
      [[maybe_unused]] auto n = WriteSome(c, c.out.data(), c.out.size());  // the socket is non-blocking
    }
    SSL_free(c.ssl);
    c.ssl = nullptr;
    close(c.fd);
    // Marks the client as closed, so neither the destructor nor a second CloseAll() closes a
    // descriptor number that may since belong to something else.
    c.fd = -1;
  }
}
