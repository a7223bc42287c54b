// The backplane against a fake Redis that misbehaves on demand, with its timing shortened.

#include "backplane/redis_backplane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backplane/envelope.h"
#include "backplane/fake_redis.h"

namespace painel {
namespace {

using namespace std::chrono_literals;
using testing::FakeRedis;
using Clock = std::chrono::steady_clock;

// Only a bound on failure: a test that works never waits this long.
constexpr auto kPatience = 30s;

/// What the backplane hands to this server's clients and its log, as they come.
class Server {
 public:
  RedisBackplane::DeliverEvent Deliver() {
    return [this](std::span<const Delivery> messages) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages) delivered_.push_back(std::string(m.sender) + ">" + std::string(m.text));
      }
      changed_.notify_all();
    };
  }
  RedisBackplane::LogEvent Log() {
    return [this](std::string line) {
      {
        std::lock_guard lock(mutex_);
        if (watched_) state_at_line_.push_back(watched_->Connected());
        log_.push_back(std::move(line));
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> Delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  /// From now on, each log line notes what `backplane` says of its connection as it is written.
  void Watch(const RedisBackplane& backplane) { watched_ = &backplane; }
  std::vector<bool> StateAtLine() {
    std::lock_guard lock(mutex_);
    return state_at_line_;
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  /// Waits until `count` messages were delivered; false when they never are.
  bool AwaitDelivered(std::size_t count) { return Await([&] { return delivered_.size() >= count; }); }
  /// Waits for the `n`-th log line starting with `prefix`.
  bool AwaitLog(std::string_view prefix, std::size_t n = 1) {
    return Await([&] {
      return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
               return line.starts_with(prefix);
             })) >= n;
    });
  }

 private:
  bool Await(const std::function<bool()>& predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, predicate);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> delivered_;
  std::vector<std::string> log_;
  const RedisBackplane* watched_ = nullptr;
  std::vector<bool> state_at_line_;  // Connected() as each line came
};

/// Short enough for a test, long enough for a loaded machine.
BackplaneTiming Quick() {
  BackplaneTiming timing;
  timing.first_retry = 50ms;
  timing.last_retry = 5s;
  timing.healthy_after = 10s;
  timing.connect_limit = 5s;
  timing.ping_interval = 50ms;
  timing.answer_limit = 300ms;
  return timing;
}

constexpr std::string_view kUp = "#Redis conectado: ";
constexpr std::string_view kDown = "#Redis desconectado: ";

std::string LineStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines)
    if (line.starts_with(prefix)) return line;
  return {};
}

/// Servers A (with `timing_a`) and B on one fake Redis, started.
struct TwoServers {
  explicit TwoServers(BackplaneTiming timing_a)
      : backplane_a(redis.Address(), "canal", a.Deliver(), a.Log(), timing_a),
        backplane_b(redis.Address(), "canal", b.Deliver(), b.Log(), Quick()) {
    backplane_a.Start();
    backplane_b.Start();
  }
  /// Both connected (bounded only to fail).
  bool Up() { return a.AwaitLog(kUp) && b.AwaitLog(kUp); }

  FakeRedis redis;
  Server a, b;
  RedisBackplane backplane_a, backplane_b;
};

TEST(RedisBackplane, AMessageInFlightWhenRedisFallsSilentReachesItsOwnServerAndRedisIsTakenAsDown) {
  FakeRedis redis;
  Server server;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), Quick());
  server.Watch(backplane);
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));
  backplane.Publish("10.0.0.1", "antes");
  ASSERT_TRUE(server.AwaitDelivered(1));

  // Still connected, every byte read, nothing answered: a frozen Redis or a stalled proxy.
  redis.SetMode(FakeRedis::Mode::kSwallow);
  backplane.Publish("10.0.0.1", "em voo");
  ASSERT_TRUE(server.AwaitDelivered(2)) << "a silent Redis swallowed the message";
  EXPECT_EQ(server.Delivered(), (std::vector<std::string>{"10.0.0.1>antes", "10.0.0.1>em voo"}));
  ASSERT_TRUE(server.AwaitLog(kDown));
  EXPECT_FALSE(backplane.Connected());
  EXPECT_NE(LineStartingWith(server.LogLines(), kDown).find("(sem resposta em 300 ms)"), std::string::npos)
      << LineStartingWith(server.LogLines(), kDown);
  // The state changes before its line: whoever reads the line and then asks gets the new state.
  EXPECT_EQ(server.StateAtLine()[0], true) << server.LogLines()[0];
  EXPECT_EQ(server.StateAtLine()[1], false) << server.LogLines()[1];
}

TEST(RedisBackplane, AReplyLongerThanAMessageMayBeIsRefusedAndRedisTakenAsDown) {
  FakeRedis redis;
  Server server;
  BackplaneLimits limits;
  limits.max_message = 64 << 10;
  limits.read_budget = 1 << 20;  // a read of at most 15 such messages
  BackplaneTiming timing = Quick();
  timing.answer_limit = kPatience * 2;  // only the reply's length may end it
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), timing, limits);
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));

  // An entry announcing 2 GiB, fed a chunk at a time; the backplane must give up long before
  // (at the length itself: nothing is kept for it).
  ASSERT_TRUE(redis.SendToSubscribers(
      "*1\r\n*2\r\n$5\r\ncanal\r\n*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nm\r\n$2147483647\r\n"));
  const std::string chunk(16 << 10, 'x');
  std::size_t fed = 0;
  while (redis.SendToSubscribers(chunk) && fed < (64u << 20)) fed += chunk.size();
  ASSERT_TRUE(server.AwaitLog(kDown));
  // What the backplane took, and what the sockets' buffers held on the way.
  EXPECT_LT(fed, 8u << 20) << "bytes taken before the reply was refused";
  EXPECT_NE(LineStartingWith(server.LogLines(), kDown).find("bulk string of 2147483647 bytes, over"), std::string::npos)
      << LineStartingWith(server.LogLines(), kDown);
  EXPECT_FALSE(backplane.Connected());
}

TEST(RedisBackplane, PastItsBoundAMessageIsRelayedHereAtOnceCountedAndLoggedAndNoneIsLostOrRelayedTwice) {
  FakeRedis redis;
  Server server;
  BackplaneLimits limits;
  limits.max_backlog = 256 << 10;
  BackplaneTiming timing = Quick();
  timing.first_retry = kPatience * 2;  // no second attempt comes meanwhile
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), timing, limits);
  redis.SetMode(FakeRedis::Mode::kStopReading);
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));

  // Redis takes nothing: the first ones wait for it within the bound, the others cannot wait.
  std::vector<std::string> expected;
  const auto started = Clock::now();
  for (int i = 0; i < 200; ++i) {
    const std::string text = std::to_string(i) + std::string(4000, 'c');
    backplane.Publish("10.0.0.1", text);
    expected.push_back("10.0.0.1>" + text);
  }
  EXPECT_LT(Clock::now() - started, timing.answer_limit) << "a publisher waited for Redis";
  const std::uint64_t shed = backplane.Overflows();
  EXPECT_GT(shed, 100u);
  EXPECT_LT(shed, 200u);
  EXPECT_TRUE(server.AwaitDelivered(shed)) << "a message past the bound waited";
  // Once Redis is taken as down, the ones that waited for it are relayed here too.
  ASSERT_TRUE(server.AwaitLog(kDown));
  ASSERT_TRUE(server.AwaitDelivered(expected.size()));
  auto delivered = server.Delivered();
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(delivered, expected);
  EXPECT_NE(LineStartingWith(server.LogLines(), "#Redis: mais de 262144 bytes").size(), 0u);
}

TEST(RedisBackplane, TheChannelIsHeldToAClientsRulesAndOnlyThisServersOwnPublicationsReleaseItsMessages) {
  FakeRedis redis(FakeRedis::Mode::kHoldPublishes);
  Server server;
  BackplaneLimits limits;
  limits.max_message = 1000;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), Quick(), limits);
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));
  backplane.Publish("10.0.0.1", "minha");
  ASSERT_TRUE(redis.AwaitPublished([](const auto& published) { return published.size() == 1; }));

  const std::string other = "fedcba9876543210";
  const std::string& mine = backplane.ServerId();
  for (const std::string& refused : {
           std::string("ruído"),                                        // no server's envelope
           EncodeEnvelope(other, 1, "10.0.0.2", std::string(1001, 'g')),  // over MaxMensagem
           EncodeEnvelope(other, 2, "não-endereço", "de ninguém"),        // no client's address
           EncodeEnvelope(mine, 1, "10.0.0.1", "forjada"),                // this server's id, not its text
           EncodeEnvelope(mine, 2, "10.0.0.1", "minha"),                  // nor its sequence
           EncodeEnvelope(other, 4, "fe80::1%<b>x</b>:fake", "marcada"),  // a scope id that is no interface
       })
    redis.Push(refused);
  redis.Push(EncodeEnvelope(other, 5, "::1", std::string(1000, 'o')));  // at the limit
  redis.Push(EncodeEnvelope(other, 6, "fe80::1%eth0", "com escopo"));
  ASSERT_TRUE(server.AwaitDelivered(2));
  EXPECT_EQ(server.Delivered(), (std::vector<std::string>{"::1>" + std::string(1000, 'o'), "fe80::1%eth0>com escopo"}))
      << "something refused was relayed, or a forgery released this server's message";
  EXPECT_EQ(backplane.Refused(), 6u);

  redis.ReleaseHeld();  // the real one comes back
  ASSERT_TRUE(server.AwaitDelivered(3));
  EXPECT_EQ(server.Delivered().back(), "10.0.0.1>minha");
  EXPECT_TRUE(backplane.Connected());
}

// Redis keeps a connection's publications in order: when one of this server's messages comes back,
// those published before it that did not were lost on the way, and go to its own clients then.
TEST(RedisBackplane, AnOwnMessageThatComesBackReleasesThoseLostBeforeItInOrder) {
  FakeRedis redis(FakeRedis::Mode::kHoldPublishes);
  Server server;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), Quick());
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));
  for (const char* text : {"um", "dois", "tres"}) backplane.Publish("10.0.0.1", text);
  ASSERT_TRUE(redis.AwaitPublished([](const auto& published) { return published.size() == 3; }));
  redis.Push(EncodeEnvelope(backplane.ServerId(), 3, "10.0.0.1", "tres"));  // the first two were lost
  ASSERT_TRUE(server.AwaitDelivered(3));
  EXPECT_EQ(server.Delivered(), (std::vector<std::string>{"10.0.0.1>um", "10.0.0.1>dois", "10.0.0.1>tres"}));
  EXPECT_EQ(backplane.Refused(), 0u);
}

// Another server appends a call again when Redis's answer to it was lost: known by its server's id
// and sequence, it is relayed once; a newer one of that server goes on as usual. One appended again
// after it was in the stream is marked as a copy of that entry ("c<id>"): from a server heard from
// since this one started, it went missing here and is relayed unless seen; from one never heard
// from, it is relayed when its entry came after this server started (a failover lost it), and not
// when before (it is history here).
TEST(RedisBackplane, AnotherServersCallAppendedAgainIsRelayedOnceAndACopyOnlyWhenItWentMissingHere) {
  FakeRedis redis;
  Server server;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), Quick());
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));
  const std::string other = "fedcba9876543210", another = "0123456789abcdef", unknown = "00000000000000ff",
                    lost = "00000000000000ee";
  const std::string later = "c99999999999999-0";  // an entry after this server started
  struct Pushed {
    const std::string& server;
    int sequence;
    std::string text;
    std::string field = "m";
  };
  for (const Pushed& call : std::vector<Pushed>{{other, 1, "um"},
                                                {other, 2, "dois"},
                                                {other, 1, "um"},
                                                {other, 2, "dois", "c2-0"},
                                                {other, 3, "tres"},
                                                {another, 1, "outro servidor"},
                                                {other, 4, "quatro", "c4-0"},
                                                {unknown, 1, "antiga", "c1-0"},
                                                {unknown, 2, "nova"},
                                                {lost, 7, "perdida", later},
                                                {lost, 7, "perdida", later}})
    redis.Push(EncodeEnvelope(call.server, call.sequence, "10.0.0.2", call.text), call.field);
  ASSERT_TRUE(server.AwaitDelivered(7));
  std::this_thread::sleep_for(100ms);  // a copy relayed would come right behind
  EXPECT_EQ(server.Delivered(), (std::vector<std::string>{"10.0.0.2>um", "10.0.0.2>dois", "10.0.0.2>tres",
                                                          "10.0.0.2>outro servidor", "10.0.0.2>quatro",
                                                          "10.0.0.2>nova", "10.0.0.2>perdida"}));
  EXPECT_EQ(backplane.Refused(), 0u);
}

// Calls that wait together share an entry, up to a bound (a larger call has one of its own), and
// another server relays each call once, in order. One large call does not make the stream short.
TEST(RedisBackplane, ABurstSharesAnEntryAndAnotherServerRelaysEachCallOnceInOrder) {
  BackplaneTiming timing = Quick();
  timing.first_retry = 1s;  // the calls below are published well within the outage
  TwoServers servers(timing);
  auto& [redis, a, b, backplane_a, backplane_b] = servers;
  ASSERT_TRUE(servers.Up());
  redis.LoseNewest(0);
  ASSERT_TRUE(a.AwaitLog(kDown));
  // Kept while Redis is down, and appended together once it is back.
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back("C" + std::to_string(i) + std::string(200, '.'));
  expected.push_back(std::string(1 << 20, 'x'));
  for (const auto& text : expected) backplane_a.Publish("10.0.0.1", text);
  for (auto& text : expected) text = "10.0.0.1>" + text;
  ASSERT_TRUE(b.AwaitDelivered(expected.size()));
  std::this_thread::sleep_for(100ms);  // a copy relayed would come right behind
  EXPECT_EQ(b.Delivered(), expected);
  EXPECT_EQ(a.Delivered(), expected);

  const auto adds = redis.Adds();
  ASSERT_GE(adds.size(), 3u);
  ASSERT_LE(adds.size(), 5u) << "300 calls of 200 bytes in entries of up to 32 KiB, and one of 1 MiB";
  EXPECT_GT(adds.front().calls, 100u);
  EXPECT_EQ(adds.back().calls, 1u);
  EXPECT_GT(adds.back().max_length, 65536u) << "one large call cut the stream short";
}

// A master that fails over before its replica has its newest entries loses them, even those it
// acknowledged and gave back: this server's calls of the last `keep_stored` are appended again to
// the Redis that answers next, and every server relays each once. Older ones are forgotten.
TEST(RedisBackplane, CallsAFailoverLostAreAppendedAgainAndRelayedOnceEverywhere) {
  BackplaneTiming timing = Quick();
  timing.keep_stored = 1s;
  TwoServers servers(timing);
  auto& [redis, a, b, backplane_a, backplane_b] = servers;
  ASSERT_TRUE(servers.Up());
  Server c;
  backplane_a.Publish("10.0.0.1", "um");
  backplane_a.Publish("10.0.0.1", "dois");
  ASSERT_TRUE(a.AwaitDelivered(2));
  ASSERT_TRUE(b.AwaitDelivered(2));

  redis.LoseNewest(1);
  ASSERT_TRUE(redis.AwaitPublished([](const auto& published) { return published.size() == 4; }));
  // The stream has "dois" again: a server that starts now seeds it.
  RedisBackplane backplane_c(redis.Address(), "canal", c.Deliver(), c.Log(), Quick());
  std::vector<std::string> seeded;
  backplane_c.SetHistory(2, [&](std::span<const Delivery> messages) {
    for (const auto& m : messages) seeded.emplace_back(m.text);
  });
  backplane_c.Start();
  ASSERT_TRUE(c.AwaitLog(kUp));
  EXPECT_EQ(seeded, (std::vector<std::string>{"um", "dois"}));
  std::this_thread::sleep_for(100ms);  // a copy relayed would come right behind
  for (Server* server : {&a, &b})
    EXPECT_EQ(server->Delivered(), (std::vector<std::string>{"10.0.0.1>um", "10.0.0.1>dois"}));

  // Past keep_stored with Redis up, the next outage appends nothing again.
  std::this_thread::sleep_for(timing.keep_stored + 500ms);
  redis.LoseNewest(0);
  ASSERT_TRUE(a.AwaitLog(kUp, 3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(redis.Published().size(), 4u);
}

// A server that starts takes the stream's newest entries for its history, oldest first, and relays
// only what comes after them.
TEST(RedisBackplane, AStartingServerSeedsItsHistoryFromTheNewestEntriesAndRelaysOnlyNewerOnes) {
  FakeRedis redis;
  const std::string other = "fedcba9876543210";
  for (int i = 1; i <= 4; ++i) redis.Push(EncodeEnvelope(other, i, "10.0.0.2", "C" + std::to_string(i)));
  Server server;
  std::vector<std::string> seeded;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), Quick());
  backplane.SetHistory(2, [&](std::span<const Delivery> messages) {
    for (const auto& m : messages) seeded.push_back(std::string(m.sender) + ">" + std::string(m.text));
  });
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));
  EXPECT_EQ(seeded, (std::vector<std::string>{"10.0.0.2>C3", "10.0.0.2>C4"}));
  redis.Push(EncodeEnvelope(other, 4, "10.0.0.2", "C4"));  // a copy of one seeded
  redis.Push(EncodeEnvelope(other, 5, "10.0.0.2", "C5"));
  ASSERT_TRUE(server.AwaitDelivered(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Delivered(), std::vector<std::string>{"10.0.0.2>C5"});
}

// The largest history a server may ask for (Historico's bound) comes in one reply of that many
// entries: it is read whole, not refused as an array too long.
TEST(RedisBackplane, TheLargestHistoryIsSeededWhole) {
  constexpr std::size_t kHistoricoLimit = 10000;  // the settings' bound, with rooms on too
  FakeRedis redis;
  const std::string other = "fedcba9876543210";
  for (std::size_t i = 1; i <= kHistoricoLimit + 5; ++i)
    redis.Push(EncodeEnvelope(other, i, "10.0.0.2", "C" + std::to_string(i)));
  Server server;
  std::vector<std::string> seeded;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), Quick());
  backplane.SetHistory(kHistoricoLimit, [&](std::span<const Delivery> messages) {
    for (const auto& m : messages) seeded.emplace_back(m.text);
  });
  backplane.Start();
  ASSERT_TRUE(server.AwaitLog(kUp));
  ASSERT_EQ(seeded.size(), kHistoricoLimit);
  EXPECT_EQ(seeded.front(), "C6");
  EXPECT_EQ(seeded.back(), "C" + std::to_string(kHistoricoLimit + 5));
}

TEST(RedisBackplane, ARedisThatFailsRightAfterEachHandshakeIsRetriedLaterEachTimeUntilOneStaysHealthy) {
  FakeRedis redis(FakeRedis::Mode::kCloseAfterHandshake);
  Server server;
  BackplaneTiming timing = Quick();
  timing.first_retry = 50ms;
  timing.last_retry = 2s;
  timing.healthy_after = 500ms;
  RedisBackplane backplane(redis.Address(), "canal", server.Deliver(), server.Log(), timing);
  backplane.Start();

  // Two connections an attempt; six attempts: five waits of at least 0.75 x 50, 100, 200, 400, 800.
  ASSERT_TRUE(redis.AwaitAccepted(12));
  auto accepted = redis.Accepted();
  EXPECT_GE(accepted[10] - accepted[0], 1160ms) << "the wait was not doubled after each failed connection";

  // A connection that stays healthy long enough starts the schedule over.
  redis.SetMode(FakeRedis::Mode::kServe);
  // Up on two connections that were served for good.
  const auto deadline = Clock::now() + kPatience;
  while (!(redis.Staying() == 2 && backplane.Connected()) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(backplane.Connected());
  const auto healthy_since = Clock::now();
  while (Clock::now() - healthy_since < timing.healthy_after) std::this_thread::sleep_for(10ms);  // the time it must stay up
  redis.SetMode(FakeRedis::Mode::kCloseAfterHandshake);
  const std::size_t before = redis.Accepted().size();
  // Close the healthy connections by sending what Redis would refuse: an error reply.
  ASSERT_TRUE(redis.SendToSubscribers("-ERR going away\r\n"));
  const auto lost = Clock::now();
  ASSERT_TRUE(redis.AwaitAccepted(before + 1));
  accepted = redis.Accepted();
  EXPECT_LT(accepted[before] - lost, 1s) << "after a healthy connection the wait starts again at first_retry";
}

}  // namespace
}  // namespace painel
