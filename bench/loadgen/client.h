#pragma once

// The clients' side of the wire: one thread, one epoll set, no WebSocket library. The generator
// must cost far less than the server it measures, so the connections do only what a client must
// (connect, handshake, send masked frames, read unmasked ones, answer pings) and hand every text
// message to the workload. With --tls each connection is OpenSSL on its non-blocking socket.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "options.h"
#include "rng.h"

/// What the connections report to the workload that drives them.
class ConnectionEvents {
 public:
  /// A whole text message reached `client`; `now` is when its read returned.
  virtual void OnText(std::uint32_t client, std::string_view text, std::uint64_t now) = 0;
  /// A frame none of our messages arrives as: a fragment or an unknown opcode.
  virtual void OnStrayFrame() = 0;
  /// The timer given to WatchTimer fired.
  virtual void OnTimer() = 0;
  /// Once per poll, after every event it brought: the time to send what they made room for.
  virtual void AfterEvents() = 0;

 protected:
  ~ConnectionEvents() = default;
};

class Connections {
 public:
  /// Resolves the server's address (loopback only) and sets the run's deadline.
  explicit Connections(const Options& options);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  void ReportTo(ConnectionEvents& events) { events_ = &events; }
  /// Client `i` presents the station key (when there is one) in its handshake.
  void PresentKey(std::uint32_t i) { clients_[i].presents_key = true; }

  /// Opens connections until `until` (all by default) have completed their handshake.
  void ConnectAll(std::uint32_t until = 0);
  /// Waits up to `timeout_ms` for events and handles them.
  void PollOnce(int timeout_ms);
  /// Sends a text message from client `i`; it leaves at the next Flush(i).
  void QueueText(std::uint32_t i, std::string_view text) { QueueFrame(clients_[i], kText, text); }
  /// Writes what client `i` has queued, as far as the socket takes it.
  void Flush(std::uint32_t i);
  /// A close frame (1000) on every open connection, so that the server sees an orderly goodbye,
  /// then every socket is closed.
  void CloseAll();

  void WatchTimer(int fd);
  void UnwatchTimer(int fd);

  std::uint64_t deadline_ns() const { return deadline_ns_; }
  /// Connections begun again after the server refused, cut or dropped them before their upgrade
  /// (--storm only; otherwise that ends the run).
  std::uint64_t retries() const { return retries_; }

 private:
  enum class State { kIdle, kConnecting, kTls, kHandshake, kOpen };

  struct Client {
    int fd = -1;
    State state = State::kIdle;
    bool want_write = false;       // EPOLLOUT is armed
    bool presents_key = false;     // a sender: offers the station key
    std::string key;               // Sec-WebSocket-Key, during the handshake only
    std::string in;                // handshake bytes, or a frame cut by the end of a read
    std::string out;               // bytes the socket has not taken yet
    std::size_t out_sent = 0;
    SSL* ssl = nullptr;            // with --tls
  };

  void Resolve();
  void StartConnect(std::uint32_t i);
  void BindSource(int fd, std::uint32_t i);
  void OnConnected(std::uint32_t i);
  /// With --storm: client `i` starts over, as a panel reconnects, and true; else false.
  bool Retry(std::uint32_t i);
  void SetUpTls();
  /// The TLS handshake's next step; on its end, the upgrade request.
  void ContinueTls(std::uint32_t i);
  void SendUpgrade(std::uint32_t i);
  /// read() and send() of client `c`, through TLS when it has it: > 0 bytes, 0 the server's end,
  /// -1 with errno (EAGAIN: nothing now, whichever way the socket must turn for it).
  ssize_t ReadSome(Client& c, char* data, std::size_t size);
  ssize_t WriteSome(Client& c, const char* data, std::size_t size);
  void OnHandshakeBytes(std::uint32_t i);
  void SetWatch(std::uint32_t i, bool write);
  void OnReadable(std::uint32_t i);
  std::size_t HandleFrames(std::uint32_t i, const char* data, std::size_t size, std::uint64_t now);
  void QueueFrame(Client& c, unsigned opcode, std::string_view payload);

  const Options& o_;
  ConnectionEvents* events_ = nullptr;
  sockaddr_storage address_{};
  sockaddr_storage second_address_{};  // the second half of the clients; the same without --second-port
  socklen_t address_length_ = 0;
  int epoll_ = -1;
  Rng rng_;
  std::uint64_t deadline_ns_ = 0;
  std::vector<Client> clients_;
  std::uint32_t open_ = 0;
  std::uint32_t started_ = 0;  // connections begun
  std::uint64_t retries_ = 0;
  std::vector<char> read_buffer_;
  SSL_CTX* tls_ = nullptr;  // with --tls
};
