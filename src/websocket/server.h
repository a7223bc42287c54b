#pragma once
// The WebSocket server: listens on one port, answers plain HTTP with fixed empty answers,
// upgrades WebSocket requests, keeps the registry of its connections and broadcasts.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "websocket/asio.h"
#include "websocket/connection.h"
#include "websocket/http_types.h"
#include "websocket/rooms.h"
#include "websocket/server_counters.h"
#include "websocket/upgrade.h"

namespace boost::asio::ssl {
class context;
}

namespace painel {

class WebSocketServer;

/// A TCP peer was accepted (before any request byte is read) or has gone.
using WebSocketConnectEvent = std::function<void(WebSocketServer& sender, WebSocketConnection& connection)>;
using WebSocketDisconnectEvent = WebSocketConnectEvent;
/// A non-empty text message arrived from an upgraded peer.
using WebSocketMessageEvent =
    std::function<void(WebSocketServer& sender, WebSocketConnection& connection, std::string_view message)>;
/// Something the server met while serving and works around by itself (an event handler that threw,
/// connections it cannot accept for a while), or that works again: one line of text.
using WebSocketErrorEvent = std::function<void(WebSocketServer& sender, std::string_view text)>;

/// A plain request for a path of the owner's; nullopt: the fixed empty answers as usual.
using PlainGetEvent = std::function<std::optional<PlainReply>(WebSocketServer& sender, WebSocketConnection& connection,
                                                              const PlainRequest& request)>;


class WebSocketServer {
 public:
  /// `port`: as SetPort; 0 binds a free one.
  explicit WebSocketServer(int port = 0);
  /// Deactivates: every connection is closed and its disconnect event raised first.
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  /// Listening and serving; false from the moment a deactivation begins. Any thread may ask,
  /// an event handler too.
  bool Active() const { return state_.load(std::memory_order_acquire) == State::kActive; }
  /// A deactivation is closing the connections and has not returned yet.
  bool Stopping() const { return state_.load(std::memory_order_acquire) == State::kStopping; }
  /// true: listens on every IPv4 and IPv6 address, or throws WebSocketException and stays
  /// inactive. false: stops listening, closes every connection (close 1001 to WebSocket peers) and
  /// returns once every disconnect event has run. Calls from several threads take turns. From an
  /// event handler it throws std::logic_error: a stop waits for the worker that runs it.
  void SetActive(bool active);

  /// The port to listen on; after activation on port 0, the port actually bound. Any thread may ask.
  int Port() const { return port_.load(std::memory_order_acquire); }
  /// Takes effect at the next activation.
  void SetPort(int port) { port_.store(port, std::memory_order_release); }

  /// TLS on the port: every connection starts with a TLS handshake; set before activation.
  bool UseSSL() const;
  void SetUseSSL(bool use_ssl);
  /// One PEM file: the server certificate first, then its chain and the unencrypted private key;
  /// also the list of trusted certificates. When set, activation loads it (TLS on or off) and
  /// fails with "Could not load certificate.", "Could not load key, check password." or "Could
  /// not load root certificate.".
  std::string CertificatePath() const;
  void SetCertificatePath(std::string path);
  /// Reads the certificate file again; connections accepted from now on use it, open ones keep
  /// theirs. A file that cannot be used throws the activation texts and the one in use stays.
  /// Does nothing without a certificate path.
  void ReloadCertificate();

  const ServerLimits& Limits() const { return limits_; }
  void SetLimits(const ServerLimits& limits) { limits_ = limits; }
  /// Web origins allowed to connect (compared without regard to case); empty allows every origin.
  /// A request that names no origin does not come from a web page and is always allowed.
  void SetAllowedOrigins(std::vector<std::string> origins) { allowed_origins_ = std::move(origins); }

  /// The last `messages` text messages broadcast are sent to each client right after its
  /// handshake, before any newer message; 0 keeps nothing. They cost at most `budget` bytes of its
  /// queue (Outbound::Cost): older ones go first, and a message that alone costs more is not kept.
  /// Set before activation.
  void SetHistory(std::size_t messages, std::size_t budget) { rooms_.SetHistory(messages, budget); }

  /// Rooms: `max_rooms` > 0 makes the upgrade's path name the client's room ("/triagem"; "/" the
  /// room without a name), and a message reach only its room; at most `max_rooms` exist at once.
  /// 0 (the default): one room for every client, the path ignored. The history is kept per room,
  /// every room's together within the history's budget. Set before activation.
  void SetRooms(std::size_t max_rooms) { rooms_.SetRooms(max_rooms); }
  bool RoomsOn() const { return rooms_.On(); }
  /// From now on every upgrade the handshake accepts is admitted or refused by `admission`, which
  /// names the client's room and whether it may send. Null: every client joins the room without a
  /// name, may send, and is answered the first protocol it offers. Set before activation.
  void SetAdmission(std::shared_ptr<UpgradeAdmission> admission) { admission_ = std::move(admission); }
  UpgradeAdmission* Admission() const { return admission_.get(); }

  // Events; set them before activation. They run on worker threads, several at once.
  WebSocketConnectEvent OnConnect;
  PlainGetEvent OnPlainGet;
  WebSocketMessageEvent OnMessageReceived;
  WebSocketDisconnectEvent OnDisconnect;
  /// A client sent more messages than its rate allows (ServerLimits): it is being closed with 1008,
  /// and the message is not relayed.
  WebSocketConnectEvent OnRateExceeded;
  /// A client that admission does not let send (any more) sent a text message, or admission no
  /// longer admits it after a review: the message is not relayed, the client is being closed with
  /// 1008.
  WebSocketConnectEvent OnSendRefused;
  /// Rooms on: a client is upgraded into its room (RoomName).
  WebSocketConnectEvent OnRoomEntered;
  /// The server itself writes nowhere: its front end shows these where an operator looks.
  WebSocketErrorEvent OnError;

  /// Sends `message` as one text frame to every upgraded connection. Encoded once; queued at
  /// once, in the order of the calls, and written by the worker threads: never waits for a socket,
  /// and calls that follow each other quickly reach each peer in one write.
  /// With rooms on, only the clients of `room` get it.
  void BroadcastMessage(std::string_view message, std::string_view room = {}) {
    rooms_.Broadcast(std::make_shared<const Bytes>(EncodeTextFrame(message)), true, room);
  }
  /// Keeps `message` for the history of `room` as if it had been broadcast, sending it to nobody:
  /// the last calls another server relayed before this one started. Nothing without a history.
  void RememberMessage(std::string_view message, std::string_view room = {}) {
    rooms_.Remember(std::make_shared<const Bytes>(EncodeTextFrame(message)), room);
  }

  /// After admission's rules changed: every upgraded client is asked about again
  /// (UpgradeAdmission::StillAdmitted), and closed with 1008 where it is no longer admitted to its
  /// room. Any thread but a worker's; returns at once.
  void ReviewAdmissions();

  /// Connections accepted and not yet gone.
  std::size_t ConnectionCount() const;
  /// Upgraded connections that broadcasts reach now.
  std::size_t UpgradedCount() const { return rooms_.MemberCount(); }
  /// The rooms that exist now (rooms on), by name.
  std::vector<RoomSample> Rooms() const { return rooms_.Samples(); }
  /// Every connection accepted and not yet gone, in accept order; at most `limit` of them. The
  /// list is copied under the registry lock, each connection read after it is let go.
  std::vector<ConnectionInfo> ConnectionSnapshot(std::size_t limit = SIZE_MAX) const;
  /// The same, of the clients in the rooms `in_view` holds only, at most `limit` of them; `in_rooms`
  /// gets how many are in those rooms in all. `in_view` is asked under the registry lock: it must
  /// neither lock nor log.
  std::vector<ConnectionInfo> RoomsSnapshot(const std::function<bool(std::string_view room)>& in_view,
                                            std::size_t limit, std::size_t& in_rooms) const;
  ServerCounters& Counters() { return counters_; }
  const ServerCounters& Counters() const { return counters_; }

  // Called by connections, on their strands.
  void DoConnect(const std::shared_ptr<WebSocketConnection>& connection);
  void DoDisconnect(const std::shared_ptr<WebSocketConnection>& connection);
  void DoCommandGet(WebSocketConnection& connection, const http::request_header<>& request);
  void DoRateExceeded(WebSocketConnection& connection);
  void DoSendRefused(WebSocketConnection& connection);
  void DoRoomEntered(WebSocketConnection& connection);
  /// From now on broadcasts reach `connection` (upgraded).
  void AddTarget(WebSocketConnection& connection) { rooms_.Join(connection); }
  /// From now on broadcasts pass `connection` by (closing or gone).
  void RemoveTarget(WebSocketConnection& connection) { rooms_.Leave(connection); }
  /// The same for a connection that is ending with `last` (Outbound::PushLast): queued behind
  /// every broadcast that reaches it still, so that the echo of a message it sent goes out before
  /// the close that follows it. True when the caller must start the strand's write.
  bool LeaveWithLast(WebSocketConnection& connection, SharedFrame last, bool end_after) {
    return rooms_.LeaveWithLast(connection, std::move(last), end_after);
  }
  /// Raises OnError with `text` (an event handler threw, say), which must not take the server
  /// down: the server goes on.
  void ReportError(std::string_view text) noexcept;
  /// The lock of a connection's outbound queue. Connections share a fixed set: a lock is held
  /// only to touch a queue or for a write that never waits, never two at once, and may be taken
  /// under the rooms' locks (the history's replay, a broadcast's turn), never the other way round.
  std::mutex& OutMutexFor(const WebSocketConnection* connection);
  /// The pace of `connection`'s room: its own, or with rooms off the lobby's. Set once it has
  /// entered its room.
  RoomPace& PaceOf(const WebSocketConnection& connection) const { return rooms_.PaceOf(connection); }

 private:
  /// What the operator is shown of each of `connections`, read outside the registry lock.
  static std::vector<ConnectionInfo> Describe(const std::vector<std::shared_ptr<WebSocketConnection>>& connections);
  void Listen();
  /// Binds the IPv4 and (where there is IPv6) the IPv6 listener on one port, `port` or with 0 a
  /// free one, and sets port_ to it; false when that fails.
  bool Bind(int port);
  void DoAccept(tcp::acceptor& acceptor);
  /// The strand of the next accepted connection.
  Strand NextStrand();
  /// The context new TLS connections get; null when TLS is off.
  std::shared_ptr<asio::ssl::context> TlsContext() const;
  /// Decides an upgrade the handshake accepts through admission and enters the client into its
  /// room; answers it the 101 or the refusal.
  void AdmitUpgrade(WebSocketConnection& connection, const http::request_header<>& request);
  bool OriginAllowed(std::string_view origin) const;

  enum class State { kInactive, kActive, kStopping };
  std::mutex activation_mutex_;           // SetActive's callers take turns; nothing else takes it
  std::atomic<State> state_{State::kInactive};  // written by SetActive only
  std::atomic<int> port_;                 // written by SetPort, and by Bind on port 0
  ServerLimits limits_;                   // set before activation
  std::vector<std::string> allowed_origins_;  // set before activation
  std::unique_ptr<asio::io_context> io_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::thread> workers_;
  std::vector<Strand> strands_;           // shared by the connections, in turn
  std::size_t next_strand_ = 0;           // acceptors' strand only (NextStrand)
  std::size_t accept_failures_ = 0;       // acceptors' strand only: since accepting last worked

  mutable std::mutex tls_mutex_;
  bool use_ssl_ = false;                  // guarded by tls_mutex_
  std::string certificate_path_;          // guarded by tls_mutex_
  std::shared_ptr<asio::ssl::context> tls_context_;  // guarded by tls_mutex_; swapped by a reload

  mutable std::mutex registry_mutex_;
  std::condition_variable registry_empty_;
  std::list<std::shared_ptr<WebSocketConnection>> connections_;  // in accept order
  std::uint64_t next_id_ = 0;
  bool registering_ = false;              // guarded by registry_mutex_: accepted peers may join
  std::shared_ptr<UpgradeAdmission> admission_;  // set before activation; null: everyone admitted

  ServerCounters counters_;
  RoomTable rooms_{counters_};             // after counters_, which it counts in

  std::array<std::mutex, 128> out_mutexes_;
};

}  // namespace painel
