#pragma once
// A small Redis for the backplane's tests, on a loopback port of its own: AUTH, SELECT, PING,
// TIME, XADD, XREAD and XREVRANGE on one stream, and the ways a real one misbehaves, on demand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backplane/redis_address.h"
#include "websocket/asio.h"

namespace painel::testing {

class FakeRedis {
 public:
  enum class Mode {
    kServe,                // as Redis does
    kSwallow,              // the handshake answered, then every byte read and nothing answered
    kStopReading,          // the handshake answered, then nothing read any more
    kCloseAfterHandshake,  // the handshake answered, then the connection closed a moment later
    kHoldPublishes,        // XADD answered, the entry kept out of the stream until ReleaseHeld
  };

  explicit FakeRedis(Mode mode = Mode::kServe);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  RedisAddress Address() const {
    RedisAddress address;
    address.host = "127.0.0.1";
    address.port = port_;
    return address;
  }
  /// From now on, for every connection past its handshake.
  void SetMode(Mode mode);
  /// Connections accepted so far, and when.
  std::vector<std::chrono::steady_clock::time_point> Accepted();
  /// Waits until `n` connections were accepted (bounded only to fail).
  bool AwaitAccepted(std::size_t n);
  /// Payloads appended (XADD) so far, held ones included: each call of an entry.
  std::vector<std::string> Published();
  /// Each XADD so far: the calls in its entry, and the MAXLEN it asked for.
  struct Add {
    std::size_t calls;
    std::size_t max_length;
  };
  std::vector<Add> Adds();
  /// `payload` appended to the stream as field `field`, as another writer would.
  void Push(std::string payload, std::string field = "m");
  /// Raw bytes to every reader; false once none is connected any more.
  bool SendToSubscribers(std::string bytes);
  /// Connections open past their handshake that are not to be closed after it.
  std::size_t Staying();
  /// A failover to a replica that had not copied the newest `n` entries yet: they are gone, and
  /// every connection is closed.
  void LoseNewest(std::size_t n);
  /// Appends what kHoldPublishes kept, in order.
  void ReleaseHeld();
  /// Waits until `predicate` holds over what was published (bounded only to fail).
  bool AwaitPublished(const std::function<bool(const std::vector<std::string>&)>& predicate);

 private:
  using Calls = std::vector<std::pair<std::string, std::string>>;  // an entry's fields and values
  struct Session;
  void Accept();
  void Read(const std::shared_ptr<Session>& session);
  void OnCommand(const std::shared_ptr<Session>& session, const std::vector<std::string>& command);
  void Reply(const std::shared_ptr<Session>& session, std::string bytes);
  void Append(Calls calls);
  /// Answers the session's waiting XREAD when the stream has entries for it.
  bool Answer(const std::shared_ptr<Session>& session);
  /// Runs `work` on the fake's thread and waits for it.
  void Run(std::function<void()> work);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  // The fake's thread only (Run for the others).
  Mode mode_;
  std::list<std::shared_ptr<Session>> sessions_;
  std::vector<Calls> held_;
  std::vector<std::pair<std::uint64_t, Calls>> stream_;  // ids "<n>-0"
  std::uint64_t next_id_ = 1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;  // guarded by mutex_
  std::vector<std::string> published_;                           // guarded by mutex_
  std::vector<Add> adds_;                                        // guarded by mutex_
};

}  // namespace painel::testing
