#pragma once
// The backplane: several servers relay through one Redis stream (the "RedisCanal" key), so that
// every client of every server gets every message, in one order. A writer connection appends
// (XADD, the stream kept to about `BackplaneLimits::stream_length` entries) and a reader follows
// the stream (XREAD BLOCK) from the last entry relayed, on Asio sockets run by one thread of the
// backplane's own; Redis's protocol parsed straight from each connection's read buffer.
//
// While Redis is up, a client's message is appended, and relayed to this server's clients only
// when it comes back from the stream, like everyone else's: every server relays in the stream's
// order. While Redis is down, a message is relayed locally at once and kept for Redis; what was
// appended and has not come back yet is relayed locally then too. Once Redis is back, the kept
// messages are appended in their order, with those the stream had in the last `keep_stored` (a
// master that failed over before its replica had them, or a Redis restarted without its data,
// lost them), and the reader goes on from its last entry: the other servers get them late, but
// get them, and nothing the stream still holds is lost. A message that comes back from the stream
// a second time (appended again because its first answer was lost, or because it was not lost
// after all) is known by its server's id and sequence and relayed once.
//
// Redis is taken as down when a connection closes or fails, when the writer leaves a PING or the
// reader an XREAD unanswered past `BackplaneTiming::answer_limit` (a frozen Redis, a stalled
// proxy), and when a reply grows past what a read may be. Messages from the stream are held to a
// client's rules (`max_message`, UTF-8, a server's envelope with a client's address); others are
// counted and never relayed. Publish never waits: past `max_backlog` a message is relayed here
// only, counted and logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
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
#include <unordered_map>
#include <vector>

#include "backplane/delivery.h"
#include "backplane/redis_address.h"
#include "websocket/asio.h"

namespace boost::asio::ssl {
class context;
}

namespace painel {

class RedisValue;

/// How the backplane waits.
struct BackplaneTiming {
  std::chrono::milliseconds first_retry{250};     // doubled after each failed attempt...
  std::chrono::milliseconds last_retry{10000};    // ...up to this
  std::chrono::milliseconds healthy_after{10000}; // back to first_retry only after a connection stayed up this long
  std::chrono::milliseconds connect_limit{5000};  // connect, authenticate and read the stream's end within it
  std::chrono::milliseconds ping_interval{1000};  // a PING on the writer this often; the reader's XREAD blocks as long
  std::chrono::milliseconds answer_limit{3000};   // a PING (an XREAD past its block) unanswered this long: Redis is down
  std::chrono::milliseconds keep_stored{10000};   // this server's calls kept this long (while up) once in the stream
};

/// How much the backplane holds.
struct BackplaneLimits {
  std::size_t max_message = 16u << 20;  // the server's MaxMensagem: larger from the stream is refused
  std::size_t max_backlog = 64u << 20;  // this server's messages not yet in the stream and relayed, in
                                        // memory bytes; past it a message is relayed here only
  std::size_t stream_length = 131072;   // entries the stream keeps at most, about (XADD MAXLEN ~):
                                        // what one server may keep for Redis at 512 bytes a call
  std::size_t stream_bytes = 64u << 20; // calls the stream keeps, about, in bytes of their entries:
                                        // fewer entries when they are large or hold many calls
  std::size_t read_budget = 64u << 20;  // one XREAD's reply at most (with one largest entry more);
                                        // past it the entries are read one at a time for a while
  std::size_t max_stored = 16u << 20;   // this server's calls kept once in the stream, in memory bytes;
                                        // past it the oldest are forgotten before keep_stored
};


class RedisBackplane {
 public:
  /// Relays messages to this server's clients and logs them, in the order given. Runs on the
  /// backplane's thread (a burst at a time), or on a publishing thread (one message) past the
  /// backlog's bound or once the backplane stopped.
  using DeliverEvent = std::function<void(std::span<const Delivery> messages)>;
  /// One log line: the backplane went down or came back, a bound was passed.
  using LogEvent = std::function<void(std::string line)>;

  RedisBackplane(RedisAddress address, std::string channel, DeliverEvent deliver, LogEvent log,
                 BackplaneTiming timing = {}, BackplaneLimits limits = {});
  /// Stops first.
  ~RedisBackplane();
  RedisBackplane(const RedisBackplane&) = delete;
  RedisBackplane& operator=(const RedisBackplane&) = delete;

  /// Connects in the background; retries until Stop. Does nothing when started.
  void Start();
  /// Closes both connections; what was appended and has not come back is delivered locally.
  /// Returns once the backplane's thread has ended. Never call it from a DeliverEvent.
  void Stop();
  /// Relays a client's message: through the stream while up, locally at once (and kept for the
  /// stream) otherwise. Any thread; never waits; calls from one thread keep their order.
  void Publish(std::string sender, std::string text, std::string room = {});
  /// Rooms on: envelopes carry the sender's room (NP2), and those without one (NP1) are taken as
  /// the room without a name; off: envelopes with a room are refused. Set before Start.
  void SetRooms(bool rooms) { rooms_ = rooms; }
  /// On its first connection the backplane reads the stream's newest `entries` and hands them to
  /// `seed`, oldest first, for the history of a server that has just started. Set before Start.
  void SetHistory(std::size_t entries, DeliverEvent seed) {
    history_entries_ = entries;
    seed_ = std::move(seed);
  }

  /// This server's id in its envelopes.
  const std::string& ServerId() const { return server_id_; }
  /// True while both connections are up and messages go through the stream. Any thread.
  bool Connected() const { return connected_.load(std::memory_order_relaxed); }
  /// Times the backplane came back after it was lost. Any thread.
  std::uint64_t Reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  /// Entries of the stream that were not relayed: not a server's envelope, over max_message, a
  /// sender that is no address, or a copy of this server's id that it did not publish. Any thread.
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  /// Messages relayed here only because the backlog was full. Any thread.
  std::uint64_t Overflows() const { return overflows_.load(std::memory_order_relaxed); }

 private:
  struct Link;
  /// A stream entry's id, "<milliseconds>-<sequence>", ordered as Redis orders them; none is 0-0.
  struct StreamId {
    std::uint64_t ms = 0;
    std::uint64_t sequence = 0;
    auto operator<=>(const StreamId&) const = default;
    bool Known() const { return ms != 0 || sequence != 0; }
  };
  /// The id in `text`, or none when it is not one.
  static StreamId ParseStreamId(std::string_view text);
  struct Message {
    std::string sender;
    std::string text;
    std::string room;
  };
  /// One of this server's messages: kept until it is both in the stream and relayed, then for
  /// `keep_stored` more, since a master that fails over before its replica has it loses it (as
  /// does a Redis restarted without its data), and it is appended again to the next one.
  struct Entry {
    std::uint64_t sequence;
    Message message;
    bool relayed = false;  // to this server's clients
    bool done = false;     // counted in stored_bytes_, not in backlog_
    StreamId id;           // of the entry it was first in the stream in, once known: its copies say it
    std::chrono::steady_clock::time_point done_at{};  // when it was last found back and relayed
  };
  enum class State { kStarting, kUp, kDown };

  void Connect();
  /// Resolves and connects both connections to `host`.
  void ConnectTo(std::uint64_t attempt, std::string host, std::uint16_t port);
  struct SentinelQuery;
  /// Asks every sentinel at once for the master; the first that names it wins.
  void AskSentinels(std::uint64_t attempt);
  /// Reads what the sentinel answers so far; OnSentinelAnswer judges it.
  void ReadSentinelAnswer(const std::shared_ptr<SentinelQuery>& query);
  void OnSentinelAnswer(const std::shared_ptr<SentinelQuery>& query, std::optional<std::string> failure);
  /// Of an earlier attempt, answered, or the backplane stopping: its handlers go no further.
  bool Stale(const SentinelQuery& query) const;
  void CloseSentinelQueries();
  void OnResolved(std::uint64_t attempt, const boost::system::error_code& ec, tcp::resolver::results_type endpoints);
  void OnConnected(const std::shared_ptr<Link>& link, const boost::system::error_code& ec);
  /// Past TCP (and TLS): authenticates, selects the database, asks the first question.
  void Begin(const std::shared_ptr<Link>& link);
  void Read(const std::shared_ptr<Link>& link);
  void OnRead(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, std::size_t n);
  /// Stream entries go to `batch`; a reason when the reply means Redis cannot be used.
  std::optional<std::string> OnReply(Link& link, RedisValue reply, std::vector<Delivery>& batch);
  void OnUp();
  void Send(const std::shared_ptr<Link>& link, std::string bytes);
  void Write(const std::shared_ptr<Link>& link);
  /// The reader's next XREAD, from the last entry read.
  void ReadStream();
  /// Appends (or, while down, relays locally and keeps) what Publish queued, a burst at a time.
  void Drain();
  /// XADDs on the writer for every kept call.
  void AppendKept();
  /// XADDs for kept_[first..]: a burst's calls share an entry up to its bound; those that were in
  /// the stream before are marked as copies of that entry.
  void AppendAdds(std::string& bytes, std::size_t first);
  /// The XADD of the calls in calls_, `size` bytes of envelopes.
  void AppendEntry(std::string& bytes, std::size_t size);
  /// Sends a PING on the writer; Redis is down when an earlier one (or the reader's XREAD) is
  /// still unanswered.
  void Ping(std::uint64_t attempt);
  /// One stream entry's fields: each call's envelope relayed (into `batch`) unless refused or a copy.
  void OnStreamEntry(std::string_view id, RedisValue fields, std::vector<Delivery>& batch);
  /// `call(payload, copy_of)` for each call of an entry's fields, in order; `copy_of` is the entry
  /// a call appended again was in before, nothing for a call appended the first time.
  template <typename Call>
  static void ForEachCall(RedisValue fields, Call&& call);
  /// One call's envelope, of the entry `id`: relayed (into `batch`) unless refused or a copy.
  void OnEnvelope(std::string_view payload, StreamId id, std::optional<StreamId> copy_of,
                  std::vector<Delivery>& batch);
  /// A page of the newest entries, newest first, as the first read of a started server: the
  /// history's seed and where the reader starts. The oldest id read when the history wants
  /// entries older than it.
  std::optional<std::string> OnStreamEnd(RedisValue entries);
  /// TIME's answer, during a starting reader's handshake: the earliest start_id_ may be.
  void OnStartTime(RedisValue reply);
  /// The history's page of entries older than `before` (the newest without it), and its size.
  std::string SeedQuery(std::string_view before) const;
  std::size_t SeedPage() const;
  /// Both connections closed, what is pending delivered locally, a new attempt scheduled.
  void Fail(const std::string& reason);
  void CloseLinks();
  /// Relays every kept entry not relayed yet, in order.
  void DeliverPending();
  /// Counts the front entries that are both back from the stream and relayed as done, and forgets those done
  /// longer than keep_stored ago (while up) or past max_stored.
  void Trim();
  void Shutdown();
  /// A message past the backlog's bound: relayed here, counted, logged once per spell.
  void Shed(const Message& message);
  static std::size_t Cost(const Message& message);

  const RedisAddress address_;
  const std::string channel_;  // the stream's key
  const std::string server_id_;
  const DeliverEvent deliver_;
  const LogEvent log_;
  const BackplaneTiming timing_;
  const BackplaneLimits limits_;
  bool rooms_ = false;            // set before Start
  std::size_t history_entries_ = 0;
  DeliverEvent seed_;

  std::mutex mutex_;  // the fields below up to thread_, against Publish from worker threads
  bool running_ = false;
  bool winding_down_ = false;      // stopped, and Shutdown has not relayed what was queued yet
  std::condition_variable wound_down_;  // Shutdown is done: a stopped Publish may relay at once
  std::deque<Message> inbox_;      // Publish's messages for the backplane's thread, in order
  bool draining_ = false;          // a Drain is posted or running: inbox_ is not done with
  std::size_t backlog_ = 0;        // Cost of the messages in inbox_ and kept_
  bool shedding_ = false;          // past the bound since the last line about it
  std::uint64_t shed_ = 0;         // messages relayed here only in this spell
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Below: the backplane's thread only.
  std::unique_ptr<tcp::resolver> resolver_;
  std::shared_ptr<Link> reader_;  // null between attempts
  std::shared_ptr<Link> writer_;
  std::vector<std::shared_ptr<SentinelQuery>> sentinel_queries_;  // this attempt's, until the master is known
  std::size_t sentinels_failed_ = 0;  // of this attempt's queries
  std::string sentinel_failures_;     // their reasons, for the log
  std::string target_;                // "host:port" of the Redis connected to (the master's behind Sentinel)
  std::string tls_host_;              // the name its certificate must bear (rediss://)
  std::unique_ptr<asio::ssl::context> tls_context_;  // rediss://: made at the first connection
  std::unique_ptr<asio::steady_timer> timer_;       // the connect limit, then the wait before a retry
  std::unique_ptr<asio::steady_timer> ping_timer_;  // while up: the next PING
  std::uint64_t attempt_ = 0;                  // handlers of an earlier attempt are stale
  State state_ = State::kStarting;
  bool stopping_ = false;
  std::chrono::milliseconds retry_;   // the wait after the next failure
  std::chrono::steady_clock::time_point up_since_;
  std::minstd_rand jitter_;
  std::uint64_t next_sequence_ = 1;
  std::deque<Entry> kept_;            // this server's messages in sequence order, until back from the
                                      // stream and relayed, and keep_stored past that
  std::size_t stored_ = 0;            // the front entries of kept_ that came back from the stream
  std::size_t answered_ = 0;          // the front entries of kept_ with no XADD on its way: while up,
                                      // those after them were appended and not acknowledged yet
  std::deque<std::size_t> adds_;      // calls in each XADD on its way, oldest first
  std::vector<std::pair<std::string, std::string>> calls_;  // one XADD's fields and values, kept for their capacity
  std::vector<std::string_view> arguments_;
  double average_entry_ = 512;        // bytes of this server's entries in Redis, averaged
  bool seeding_ = false;              // the first reader reads the history's pages
  std::vector<std::string> seed_calls_;  // their calls so far, newest first
  std::size_t done_ = 0;              // the front entries back from the stream, acknowledged and relayed
  std::size_t stored_bytes_ = 0;      // Cost of the entries marked done
  std::optional<std::string> last_id_;  // the last stream entry read; none before the first connection
  StreamId start_id_;  // where the first reader started: the newest entry then, or the master's clock
  std::size_t pings_ = 0;             // PINGs sent: every tenth also asks who listens on the old channel
  long long old_listeners_ = 0;       // servers of the previous version on the channel, last counted
  struct Seen {
    std::uint64_t sequence;  // the highest relayed of that server
    std::uint64_t touched;   // when, in entries read: the least recent is forgotten first
  };
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
  };
  std::unordered_map<std::string, Seen, IdHash, std::equal_to<>> seen_;  // other servers' ids
  std::uint64_t entries_read_ = 0;
  std::size_t single_reads_ = 0;  // entries still to read one at a time, after a read over its budget
  std::vector<Delivery> batch_;   // what one read of the stream relays, kept for its capacity

  // Written on the backplane's thread (overflows_ under mutex_), read by the metrics from any thread.
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> overflows_{0};
};

}  // namespace painel
