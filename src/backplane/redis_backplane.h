#pragma once
// The backplane: several servers relay through one Redis channel, so that every client of every
// server gets every message, in one order. One subscriber and one publisher connection, on Asio
// sockets run by one thread of the backplane's own; Redis's protocol through hiredis.
//
// While both connections are up, a client's message is published, and relayed to this server's
// clients only when it comes back from the channel, like everyone else's: every server relays in
// Redis's order. While they are down, a message is relayed locally at once; what was published
// and has not come back yet is relayed locally then too, so nothing is lost on this server.
// Nothing is replayed across servers after an outage.
//
// Redis is taken as down when a connection closes or fails, when either connection leaves a PING
// unanswered past `BackplaneTiming::answer_limit` (a frozen Redis, a stalled proxy), when a reply
// grows past what a message may be, and when the messages waiting for Redis pass
// `BackplaneLimits::max_backlog`. Messages from the channel are held to a client's rules
// (`max_message`, UTF-8, a server's envelope with a client's address); others are counted and
// never relayed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backplane/redis_address.h"
#include "websocket/asio.h"

struct redisReply;

namespace painel {

/// How the backplane waits.
struct BackplaneTiming {
  std::chrono::milliseconds first_retry{250};     // doubled after each failed attempt...
  std::chrono::milliseconds last_retry{10000};    // ...up to this
  std::chrono::milliseconds healthy_after{10000}; // back to first_retry only after a connection stayed up this long
  std::chrono::milliseconds connect_limit{5000};  // connect, authenticate and subscribe within it
  std::chrono::milliseconds ping_interval{1000};  // a PING on each connection this often
  std::chrono::milliseconds answer_limit{3000};   // a PING unanswered this long: Redis is down
};

/// How much the backplane holds.
struct BackplaneLimits {
  std::size_t max_message = 16u << 20;  // the server's MaxMensagem: larger from the channel is refused
  std::size_t max_backlog = 64u << 20;  // messages on their way through Redis, in memory bytes;
                                        // past it Redis is taken as down and senders wait their turn
};

/// One message to relay: `sender` is the address of the client that sent it, on whichever server.
struct Delivery {
  std::string_view sender;
  std::string_view text;
  std::string_view room = {};  // the sender's room with rooms on; "" the room without a name
};

class RedisBackplane {
 public:
  /// Relays messages to this server's clients and logs them, in the order given. Runs on the
  /// backplane's thread (a burst at a time), or on a publishing thread (one message) while Redis
  /// is down or the backplane stopped.
  using DeliverEvent = std::function<void(std::span<const Delivery> messages)>;
  /// One log line: the backplane went down or came back.
  using LogEvent = std::function<void(std::string line)>;

  RedisBackplane(RedisAddress address, std::string channel, DeliverEvent deliver, LogEvent log,
                 BackplaneTiming timing = {}, BackplaneLimits limits = {});
  /// Stops first.
  ~RedisBackplane();
  RedisBackplane(const RedisBackplane&) = delete;
  RedisBackplane& operator=(const RedisBackplane&) = delete;

  /// Connects in the background; retries until Stop. Does nothing when started.
  void Start();
  /// Closes both connections; what was published and has not come back is delivered locally.
  /// Returns once the backplane's thread has ended. Never call it from a DeliverEvent.
  void Stop();
  /// Relays a client's message: through the channel while up, locally otherwise. Any thread;
  /// calls from one thread keep their order. While the backlog is full it waits until the
  /// backplane has relayed enough locally, as a single server's sender waits for its fan-out.
  void Publish(std::string sender, std::string text, std::string room = {});
  /// Rooms on: envelopes carry the sender's room (NP2), and those without one (NP1) are taken as
  /// the room without a name; off: envelopes with a room are refused. Set before Start.
  void SetRooms(bool rooms) { rooms_ = rooms; }

  /// This server's id in its envelopes.
  const std::string& ServerId() const { return server_id_; }
  /// True while both connections are up and messages go through the channel. Any thread.
  bool Connected() const { return connected_.load(std::memory_order_relaxed); }
  /// Times the backplane came back after it was lost. Any thread.
  std::uint64_t Reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  /// Messages from the channel that were not relayed: not a server's envelope, over max_message,
  /// a sender that is no address, or a copy of this server's id that it did not publish. Any thread.
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  /// Times the backlog passed max_backlog. Any thread.
  std::uint64_t Overflows() const { return overflows_.load(std::memory_order_relaxed); }

 private:
  struct Link;
  struct Message {
    std::string sender;
    std::string text;
    std::string room;
  };
  struct Pending {
    std::uint64_t sequence;
    std::string sender;
    std::string text;
    std::string room;
  };
  enum class State { kStarting, kUp, kDown };

  void Connect();
  void OnResolved(std::uint64_t attempt, const boost::system::error_code& ec, tcp::resolver::results_type endpoints);
  void OnConnected(const std::shared_ptr<Link>& link, const boost::system::error_code& ec);
  void Read(const std::shared_ptr<Link>& link);
  void OnRead(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, std::size_t n);
  /// Channel messages go to `batch`, the backlog they free to `released`; a reason when the reply
  /// means Redis cannot be used.
  std::optional<std::string> OnReply(Link& link, const redisReply& reply, std::vector<Delivery>& batch,
                                     std::size_t& released);
  void OnUp();
  void Send(const std::shared_ptr<Link>& link, std::string_view bytes);
  void Write(const std::shared_ptr<Link>& link);
  /// Publishes (or, while down, relays locally) what Publish queued, a burst at a time.
  void Drain();
  /// Sends a PING on both connections; Redis is down when an earlier one is still unanswered.
  void Ping(std::uint64_t attempt);
  void OnChannelMessage(std::string_view payload, std::vector<Delivery>& batch, std::size_t& released);
  /// Both connections closed, what is pending delivered locally, a new attempt scheduled.
  void Fail(const std::string& reason);
  void CloseLinks();
  void DeliverPending();
  /// Relays `messages` (with a sender and a text each) to this server's clients, in one go, and
  /// frees their room in the backlog.
  template <class Messages>
  void DeliverLocally(const Messages& messages);
  /// `bytes` of the backlog relayed: room for the senders waiting.
  void Release(std::size_t bytes);
  void Shutdown();
  static std::size_t Cost(std::string_view sender, std::string_view text, std::string_view room);

  const RedisAddress address_;
  const std::string channel_;
  const std::string server_id_;
  const DeliverEvent deliver_;
  const LogEvent log_;
  const BackplaneTiming timing_;
  const BackplaneLimits limits_;
  bool rooms_ = false;  // set before Start

  std::mutex mutex_;  // the fields below up to thread_, against Publish from worker threads
  std::condition_variable room_;   // the backlog shrank, or the backplane went down or stopped
  bool running_ = false;
  bool up_ = false;                // messages go through the channel (state_ == kUp)
  std::deque<Message> inbox_;      // Publish's messages for the backplane's thread, in order
  bool draining_ = false;          // a Drain is posted or running: inbox_ is not done with
  bool overflowing_ = false;       // a Fail for a full backlog is posted
  std::size_t backlog_ = 0;        // Cost of the messages in inbox_ and pending_
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Below: the backplane's thread only.
  std::unique_ptr<tcp::resolver> resolver_;
  std::shared_ptr<Link> subscriber_;  // null between attempts
  std::shared_ptr<Link> publisher_;
  std::unique_ptr<asio::steady_timer> timer_;       // the connect limit, then the wait before a retry
  std::unique_ptr<asio::steady_timer> ping_timer_;  // while up: the next PING
  std::uint64_t attempt_ = 0;                  // handlers of an earlier attempt are stale
  State state_ = State::kStarting;
  bool stopping_ = false;
  std::chrono::milliseconds retry_;   // the wait after the next failure
  std::chrono::steady_clock::time_point up_since_;
  std::minstd_rand jitter_;
  std::uint64_t next_sequence_ = 1;
  std::deque<Pending> pending_;  // published, not yet back from the channel, in order
  std::deque<Pending> lost_;     // of pending_, lost on the way: relayed with the read's batch

  // Written on the backplane's thread (overflows_ under mutex_), read by the metrics from any thread.
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> overflows_{0};
};

}  // namespace painel
