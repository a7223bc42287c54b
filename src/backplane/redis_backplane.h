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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "backplane/redis_address.h"
#include "websocket/asio.h"

struct redisReply;

namespace painel {

/// How the backplane waits.
struct BackplaneTiming {
  std::chrono::milliseconds first_retry{250};     // doubled after each failed attempt...
  std::chrono::milliseconds last_retry{10000};    // ...up to this
  std::chrono::milliseconds connect_limit{5000};  // connect, authenticate and subscribe within it
};

class RedisBackplane {
 public:
  /// Relays one message to this server's clients and logs it; `sender` is the address of the
  /// client that sent it, on whichever server. Runs on the backplane's thread, or on the
  /// publishing thread while the backplane is stopped.
  using DeliverEvent = std::function<void(std::string_view sender, std::string_view text)>;
  /// One log line: the backplane went down or came back.
  using LogEvent = std::function<void(std::string line)>;

  RedisBackplane(RedisAddress address, std::string channel, DeliverEvent deliver, LogEvent log,
                 BackplaneTiming timing = {});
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
  /// calls from one thread keep their order.
  void Publish(std::string sender, std::string text);

  /// This server's id in its envelopes.
  const std::string& ServerId() const { return server_id_; }
  /// True while both connections are up and messages go through the channel. Any thread.
  bool Connected() const { return connected_.load(std::memory_order_relaxed); }
  /// Times the backplane came back after it was lost. Any thread.
  std::uint64_t Reconnects() const { return reconnects_.load(std::memory_order_relaxed); }

 private:
  struct Link;
  struct Pending {
    std::uint64_t sequence;
    std::string sender;
    std::string text;
  };
  enum class State { kStarting, kUp, kDown };

  void Connect();
  void OnResolved(std::uint64_t attempt, const boost::system::error_code& ec, tcp::resolver::results_type endpoints);
  void OnConnected(const std::shared_ptr<Link>& link, const boost::system::error_code& ec);
  void Read(const std::shared_ptr<Link>& link);
  void OnRead(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, std::size_t n);
  void OnReply(Link& link, const redisReply& reply);
  void Send(const std::shared_ptr<Link>& link, std::string bytes);
  void Write(const std::shared_ptr<Link>& link);
  void DoPublish(std::string& sender, std::string& text);
  void OnChannelMessage(std::string_view payload);
  /// Both connections closed, what is pending delivered locally, a new attempt scheduled.
  void Fail(const std::string& reason);
  void CloseLinks();
  void DeliverPending(std::uint64_t up_to);
  void Shutdown();

  const RedisAddress address_;
  const std::string channel_;
  const std::string server_id_;
  const DeliverEvent deliver_;
  const LogEvent log_;
  const BackplaneTiming timing_;

  std::mutex run_mutex_;  // running_ and the thread, against Publish from worker threads
  bool running_ = false;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Below: the backplane's thread only.
  std::unique_ptr<tcp::resolver> resolver_;
  std::shared_ptr<Link> subscriber_;  // null between attempts
  std::shared_ptr<Link> publisher_;
  std::unique_ptr<asio::steady_timer> timer_;  // the connect limit, then the wait before a retry
  std::uint64_t attempt_ = 0;                  // handlers of an earlier attempt are stale
  State state_ = State::kStarting;
  bool stopping_ = false;
  std::chrono::milliseconds retry_;   // the wait after the next failure
  std::minstd_rand jitter_;
  std::uint64_t next_sequence_ = 1;
  std::deque<Pending> pending_;  // published, not yet back from the channel, in order

  // Written on the backplane's thread, read by the metrics from any thread.
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace painel
