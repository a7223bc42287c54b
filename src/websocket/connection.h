#pragma once
// One TCP peer of the server: its HTTP request, its WebSocket frames in, its frames out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/asio.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"
#include "websocket/outbound.h"
#include "websocket/receive_path.h"
#include "websocket/room.h"
#include "websocket/server_types.h"
#include "websocket/upgrade.h"

namespace boost::asio::ssl {
class context;
}

namespace painel {

class WebSocketServer;
struct PlainReply;

/// One TCP peer. Everything but Enqueue() and its writes runs on the connection's strand, so its
/// events never overlap and keep their order: connect, messages, disconnect. A strand is shared by
/// several connections (the server keeps a fixed set): an idle panel then costs no strand of its
/// own, and connections on one strand merely take turns.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(WebSocketServer& server, PeerSocket socket);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  /// The peer's address: IPv4 dotted decimal, IPv6 as eight upper-case hexadecimal groups.
  const std::string& PeerIP() const { return peer_ip_; }
  /// True once the 101 answer is queued: from then on broadcasts reach this peer.
  bool HandshakeResponseQueued() const { return handshake_queued_.load(std::memory_order_acquire); }
  /// Accept order; broadcasts go out in this order.
  std::uint64_t Id() const { return id_; }
  /// The room it entered at its upgrade ("" the room without a name, with rooms off, and before the
  /// upgrade).
  std::string_view RoomName() const { return room_ ? std::string_view(room_->name) : std::string_view(); }

  /// Sends a text message; throws WebSocketException "Handshake not completed!" before the
  /// handshake.
  void Send(std::string_view message);

  /// Peers that a fan-out turn was the first to give a frame: it writes to each once, when the
  /// turn is done, every frame the turn gave it (WriteWithoutWaiting).
  using Writers = std::vector<std::shared_ptr<WebSocketConnection>>;
  /// Queues an encoded frame; safe from any thread, never waits for the socket. When nobody is
  /// writing to the peer, the caller's turn writes it (`writers` given, a plain peer) or the
  /// strand does. A peer whose queue would pass its limit is dropped; one behind but still reading
  /// holds its room's senders (RoomPace).
  void Enqueue(SharedFrame frame, Writers* writers = nullptr);
  /// The last frame (our close frame, after a broken one from the peer), from the fan-out turn
  /// that gave the peer every broadcast queued before it; `end_after` as Outbound::PushLast.
  void QueueLast(SharedFrame frame, bool end_after);
  /// A fan-out turn's write: what the socket takes now, from the turn's thread; the strand writes
  /// the rest when the socket has room.
  void WriteWithoutWaiting();

  /// TLS connections only, before anything else: runs the TLS handshake with `context` (within
  /// the request-head time-out), then `on_ready` on the strand. A failed handshake just closes the
  /// socket: the peer never becomes a connection, so no event is raised for it.
  void StartTls(std::shared_ptr<asio::ssl::context> context, std::function<void()> on_ready);
  /// Starts reading the request; called once, on the strand, after the connect event.
  void Start();
  /// Ends the connection from any thread: a close frame with `code` for a WebSocket peer (whose
  /// own close frame is awaited), a plain close for an HTTP one. A peer the server never registered
  /// just goes, without events.
  void CloseWith(std::uint16_t code);
  /// On its strand: asks admission again about this upgraded peer, with the token it was admitted
  /// with; one no longer admitted to its room is closed with 1008 (OnSendRefused).
  void Review();

  /// Answers the upgrade request with 101 naming `protocol` ("" none); bytes after the request
  /// head are frames.
  void Handshake(const http::request_header<>& request, std::string_view protocol);
  /// Answers with a fixed empty HTTP answer and closes.
  void Answer(int status);
  /// Answers with `reply` and closes; `head_only`: without its body (a HEAD request).
  void Answer(const PlainReply& reply, bool head_only = false);

  /// Frees what the calling thread kept for reading and writing; a worker thread calls it last.
  static void ReleaseWorkerBuffers();

 private:
  enum class State : std::uint8_t {
    kAccepted, // not announced yet (a TLS handshake may run): no events, nothing in the registry
    kHttp,     // reading the request head
    kOpen,     // upgraded: frames both ways
    kClosing,  // our close frame is queued; waiting for the peer's
    kLinger,   // our last bytes are queued; then our side shuts and the peer's end is awaited
    kDone,     // socket closed, disconnect raised
  };
  struct Tls;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, Strand>;

  /// A token bucket: a second's worth of messages at once, then the rate.
  struct MessageRate {
    double tokens;
    std::chrono::steady_clock::time_point filled;
  };
  /// What few connections need, behind one pointer: an idle panel pays 8 bytes for both (and its
  /// block stays in the heap's smaller size class).
  struct Occasional {
    std::unique_ptr<Timer> resume_timer;  // once senders were held back
    std::optional<MessageRate> rate;      // with a message rate limit only
  };

  void DoRead();
  /// After a read: the next one, at once or, when this peer's messages wait for a reader that is
  /// behind, a moment later.
  void ReadNext();
  /// Reads again once no reader holds the senders back.
  void ReadWhenSendersGo();
  /// TLS (connection_tls.cpp). Each step runs on the strand, calls OpenSSL without waiting and,
  /// when OpenSSL wants the socket readable or writable, waits for that and runs again.
  void TlsHandshake(std::function<void()> on_ready);
  /// The handshake's next step once the socket is ready for `what`.
  void TlsHandshakeWhen(tcp::socket::wait_type what, std::function<void()> on_ready);
  /// The readable socket's records, decrypted into the worker's scratch buffer: one read a turn.
  void OnTlsReadable();
  /// True when OpenSSL holds decrypted bytes not read yet.
  bool TlsHasPending() const;
  /// The strand's write, as the writer: queued frames through SSL_write, a record at a time.
  void TlsWrite();
  /// Sends close_notify, then shuts our side as a plain connection does.
  void TlsShutdown();
  /// Runs `step` on the strand once the socket is ready for `what`; ends the peer if the wait fails.
  void TlsWait(tcp::socket::wait_type what, void (WebSocketConnection::*step)());
  struct ReadableHandler;
  void OnReadable(const boost::system::error_code& ec);
  /// What the receive path finds, turned into the connection's actions.
  class ReceiveActions;
  /// One step: the bytes of one read (plain or decrypted) through the receive path. A handler
  /// that throws closes this peer with 1011; the others go on.
  void Receive(std::span<std::uint8_t> data);
  /// The peer's close frame: answered with `reply` (0: an empty close frame), then the end.
  void HandleClose(std::uint16_t reply);
  /// A whole message from the peer: a non-empty text one is relayed, within the rate.
  void HandleMessage(std::uint8_t opcode, std::span<const std::uint8_t> message);

  struct WorkerBuffers;
  static WorkerBuffers& Buffers();
  static thread_local WorkerBuffers* worker_buffers_;
  /// The strand's write, when the socket has room: what is queued, as one gathered write.
  void DoWrite();
  void OnWrite(const boost::system::error_code& ec, std::size_t n);
  /// The peer is over its limit or gone: ends it from any thread.
  void Drop();

  /// How a connection ends.
  enum class Ending : std::uint8_t {
    kAtOnce,       // the peer is gone, or must go now: close the socket
    kAwaitClose,   // send our close frame (`last`), then wait a while for the peer's
    kAfterLast,    // send our last bytes (`last`: an answer, a close frame), shut our side, then
                   // give the peer a while to close theirs
  };
  /// The one way a connection ends, on the strand. Whatever way it takes, the socket closes, and
  /// the disconnect event is raised once for an announced peer. A peer already ending only moves
  /// on to closing at once (a time-out, a failed write, the peer's own close frame).
  void End(Ending how, SharedFrame last = nullptr);
  /// Our last bytes are out: shut our side, and give the peer a while.
  void Linger();
  /// The server has registered it: it goes on to read the request head, and from now on ends
  /// with a disconnect event.
  void EnterHttp() { state_ = State::kHttp; }
  /// The deadline of the phase it is in (request head, close, linger): ends it at once when
  /// `after` passes.
  void StartDeadline(std::chrono::milliseconds after);
  /// Server pings: pings the peer, or closes it when it has been silent for two intervals.
  void StartPingTimer(std::chrono::milliseconds after);
  void OnPingTimer();
  /// False when the peer sends more messages than its rate allows.
  bool WithinRate();
  /// False when admission does not let this peer send to its room (any more).
  bool MaySend();
  /// Admitted: `sends` or only listens; `token` (null: none) is what admission asks about again,
  /// before each message and at a review.
  void Admit(std::unique_ptr<AdmissionToken> token, bool sends);

  friend class WebSocketServer;
  friend class RoomTable;

  // Ordered by size, so that an idle connection carries no padding.
  WebSocketServer& server_;
  std::list<std::shared_ptr<WebSocketConnection>>::iterator registry_pos_;  // guarded by the server's registry_mutex_
  PeerSocket socket_;  // its executor is this connection's strand
  std::uint64_t id_ = 0;                          // set once by the registry
  const std::string peer_ip_;
  const std::chrono::system_clock::time_point accepted_;  // when the socket was accepted
  std::unique_ptr<Timer> deadline_;               // head, close and linger time-outs
  std::unique_ptr<Timer> ping_timer_;             // with server pings only
  struct Occasional;
  std::unique_ptr<Occasional> occasional_;        // once held back as a sender, or with a message rate limit
  std::unique_ptr<AdmissionToken> admission_;     // strand; what admission gave it, if anything
  std::shared_ptr<Room> room_;                    // set once, before the upgrade's answer; rooms off: null
  WebSocketConnection* room_prev_ = nullptr;      // guarded by its room's lock: the room's
  WebSocketConnection* room_next_ = nullptr;      // members around it, while target_
  std::unique_ptr<Tls> tls_;                      // TLS connections only: plain ones pay nothing
  std::chrono::steady_clock::time_point heard_{};  // strand; last bytes from the peer (pings on)
  ReceivePath receive_;                           // strand: request head, frames, messages in

  Outbound out_;                                  // frames to the peer; its lock is one of the server's
  bool target_ = false;                           // guarded by its room's lock: broadcasts reach it
  std::atomic<bool> in_room_{false};              // written under the rooms' lock: counted in its room
  bool relayed_ = false;                          // strand: the read being handled relayed a message
  bool sends_ = true;                             // strand: admitted as one that may send
  std::atomic<bool> handshake_queued_{false};     // set on the strand with the 101 queued
  std::atomic<bool> shown_as_sender_{false};        // set on the strand, read by snapshots: admitted with a
                                                  // key, or a message of its was relayed
  State state_ = State::kAccepted;
};

}  // namespace painel
