/*
 * Plays a one-stream Redis on a thread of its own, which owns the sessions, the stream and the
 * mode; tests reach these by posting work through Run. Each connection loops in Read, which parses
 * commands and hands them to OnCommand; an XADD leads to Append, which wakes the sessions waiting
 * in an XREAD through Answer. What tests wait for is kept apart under mutex_, and changed_ is
 * signalled after each addition. The modes that fall silent or close a connection apply only once
 * its handshake was answered.
 */
#include "backplane/fake_redis.h"

#include <algorithm>
#include <array>
#include <future>

#include "backplane/redis_protocol.h"

namespace painel::testing {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// The length counts bytes, not characters: "7-0" becomes "$3", the text and its line end.
std::string Bulk(std::string_view text) { return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n"; }

/// Stream entries as XREAD and XRANGE give them: [[id, ["m", payload, "m", payload...]], ...].
std::string EntriesBytes(
    const std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::string, std::string>>>>& entries) {
  std::string bytes = "*" + std::to_string(entries.size()) + "\r\n";
  for (const auto& [id, calls] : entries) {
    // Fields and payloads lie flat in one array, hence twice the calls: an entry of two calls
    // announces "*4".
    bytes += "*2\r\n" + Bulk(std::to_string(id) + "-0") + "*" + std::to_string(2 * calls.size()) + "\r\n";
    for (const auto& [field, payload] : calls) bytes += Bulk(field) + Bulk(payload);
  }
  return bytes;
}

/// The number before the "-" of an entry id.
std::uint64_t IdNumber(const std::string& id) { return std::stoull(id.substr(0, id.find('-'))); }

}  // namespace

// One connection's state, used on the fake's thread. Pending handlers hold it by shared_ptr, so it
// outlives its removal from sessions_ until they have run or been destroyed.
struct FakeRedis::Session {
  explicit Session(asio::io_context& io) : socket(io), close_timer(io), block_timer(io) {}
  tcp::socket socket;
  asio::steady_timer close_timer;
  asio::steady_timer block_timer;  // an XREAD waiting for entries
  RedisReplyReader reader;  // commands are arrays of bulk strings, as replies may be
  std::array<char, 65536> in;
  std::string channel;      // the stream it reads, when not empty
  bool blocked = false;     // an XREAD waits for an entry after `after`
  std::uint64_t after = 0;
  std::size_t count = 1;
  bool served = false;      // the handshake was answered: the mode applies from now on
  bool closing = false;     // to be closed right after its handshake
};

FakeRedis::FakeRedis(Mode mode) : acceptor_(io_), mode_(mode) {
  // Port 0 lets the system pick a free one, so several fakes can run side by side; port_ is read
  // back before the thread starts and does not change afterwards.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The first accept must be pending before run() starts, or run() would find no work and return
  // at once.
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

// Sockets and timers are closed on the thread that uses them, and the join comes before any member
// is destroyed.
FakeRedis::~FakeRedis() {
  Run([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& session : sessions_) {
      session->close_timer.cancel();
      session->block_timer.cancel();
      session->socket.close(ignored);
    }
    sessions_.clear();
  });
  io_.stop();
  thread_.join();
}

// The work may capture the caller's locals by reference, because the caller blocks until it is
// done. Called from the fake's own thread, it would wait for itself forever.
void FakeRedis::Run(std::function<void()> work) {
  std::promise<void> done;
  asio::post(io_, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRedis::SetMode(Mode mode) {
  Run([this, mode] { mode_ = mode; });
}

std::vector<std::chrono::steady_clock::time_point> FakeRedis::Accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> FakeRedis::Published() {
  std::lock_guard lock(mutex_);
  return published_;
}

bool FakeRedis::AwaitAccepted(std::size_t n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return accepted_.size() >= n; });
}

std::vector<FakeRedis::Add> FakeRedis::Adds() {
  std::lock_guard lock(mutex_);
  return adds_;
}

// The predicate runs with mutex_ held, so it must not call Published, Adds or Accepted, which lock
// it again.
bool FakeRedis::AwaitPublished(const std::function<bool(const std::vector<std::string>&)>& predicate) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return predicate(published_); });
}

// Goes straight to the stream, even under kHoldPublishes, and does not show in Published or Adds.
void FakeRedis::Push(std::string payload, std::string field) {
  Run([this, payload = std::move(payload), field = std::move(field)] { Append({{field, payload}}); });
}

bool FakeRedis::SendToSubscribers(std::string bytes) {
  bool any = false;
  Run([&] {
    for (auto& session : sessions_)
      if (!session->channel.empty() && session->socket.is_open()) {
        boost::system::error_code ec;
        // This write blocks: a peer that reads slowly holds up the fake's thread and the test
        // until the bytes fit in the socket buffers.
        asio::write(session->socket, asio::buffer(bytes), ec);
        any = any || !ec;
      }
  });
  return any;
}

std::size_t FakeRedis::Staying() {
  std::size_t staying = 0;
  Run([&] {
    for (const auto& session : sessions_)
      if (session->socket.is_open() && session->served && !session->closing) ++staying;
  });
  return staying;
}

// Held calls take their ids only now, so whatever was pushed meanwhile comes before them in the
// stream.
void FakeRedis::ReleaseHeld() {
  Run([this] {
    for (auto& calls : held_) Append(std::move(calls));
    held_.clear();
  });
}

// The min keeps the size from wrapping below zero. next_id_ is not turned back: after losing 2 of
// entries 1 and 2, the next one is 3. With n = 0 only the connections go; the acceptor stays open
// for new ones.
void FakeRedis::LoseNewest(std::size_t n) {
  Run([this, n] {
    stream_.resize(stream_.size() - std::min(n, stream_.size()));
    boost::system::error_code ignored;
    for (auto& session : sessions_) {
      session->block_timer.cancel();
      session->socket.close(ignored);
    }
    sessions_.clear();
  });
}

// Each accept starts the next, and an error ends the chain, which is how closing the acceptor
// stops it.
void FakeRedis::Accept() {
  auto session = std::make_shared<Session>(io_);
  acceptor_.async_accept(session->socket, [this, session](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      accepted_.push_back(std::chrono::steady_clock::now());
    }
    changed_.notify_all();
    sessions_.push_back(session);
    Read(session);
    Accept();
  });
}

void FakeRedis::Read(const std::shared_ptr<Session>& session) {
  // With no new read the peer's data piles up in the socket buffers until its writes stall.
  // Nothing starts the reading again, even if the mode changes back.
  if (session->served && mode_ == Mode::kStopReading) return;
  session->socket.async_read_some(asio::buffer(session->in), [this, session](const boost::system::error_code& ec,
                                                                             std::size_t n) {
    if (ec) {
      boost::system::error_code ignored;
      session->socket.close(ignored);
      return;
    }
    if (session->served && mode_ == Mode::kSwallow) return Read(session);
    session->reader.Feed({session->in.data(), n});
    // One read may bring several commands, and each is answered in turn.
    while (const RedisValue reply = session->reader.Next()) {
      std::vector<std::string> command;
      for (RedisValue argument = reply.First(); argument; argument = reply.Next(argument))
        command.emplace_back(argument.Text());
      OnCommand(session, command);
      // Once the handshake is answered in a misbehaving mode, commands that came in the same read
      // get no answer from this pass.
      if (session->served && mode_ != Mode::kServe && mode_ != Mode::kHoldPublishes) break;
    }
    Read(session);
  });
}

// PING and XREVRANGE fall through to the end, where the handshake counts as answered; the other
// branches return before it.
void FakeRedis::OnCommand(const std::shared_ptr<Session>& session, const std::vector<std::string>& command) {
  if (command.empty()) return;
  const std::string& name = command[0];
  if (name == "AUTH" || name == "SELECT") return Reply(session, "+OK\r\n");
  if (name == "TIME") {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return Reply(session, "*2\r\n" + Bulk(std::to_string(now / 1000000)) + Bulk(std::to_string(now % 1000000)));
  }
  if (name == "PING") {
    Reply(session, "+PONG\r\n");
  } else if (name == "XREVRANGE" && command.size() == 6) {
    // The stream's newest entries (before an id with "(id"), newest first: a reader's first commands.
    session->channel = command[1];
    const std::size_t count = std::stoul(command[5]);
    // "(7-0" gives 7 and so the entries below 7, while "+" sets no bound. The lower bound in
    // command[3] is not looked at.
    const std::uint64_t before = command[2] == "+" ? UINT64_MAX : IdNumber(command[2].substr(1));
    std::vector<std::pair<std::uint64_t, Calls>> newest;
    for (auto it = stream_.rbegin(); it != stream_.rend() && newest.size() < count; ++it)
      if (it->first < before) newest.push_back(*it);
    Reply(session, EntriesBytes(newest));
  } else if (name == "XREAD" && command.size() == 8) {
    // The arguments are taken by position: XREAD COUNT n BLOCK ms STREAMS key id.
    session->channel = command[6];
    session->count = std::stoul(command[2]);
    session->after = IdNumber(command[7]);
    session->blocked = true;
    if (!Answer(session)) {
      session->block_timer.expires_after(std::chrono::milliseconds(std::stoll(command[4])));
      session->block_timer.async_wait([this, session](const boost::system::error_code& ec) {
        // A cancelled wait brings an error, but one that had already expired does not; blocked
        // tells whether Answer came first.
        if (ec || !session->blocked) return;
        session->blocked = false;
        Reply(session, "*-1\r\n");
      });
    }
    return;
  } else if (name == "XADD" && command.size() >= 8 && command.size() % 2 == 0) {
    // XADD key MAXLEN ~ n * field payload [field payload ...]
    Calls calls;
    for (std::size_t i = 6; i + 1 < command.size(); i += 2) calls.emplace_back(command[i], command[i + 1]);
    {
      std::lock_guard lock(mutex_);
      for (const auto& call : calls) published_.push_back(call.second);
      adds_.push_back({calls.size(), std::stoul(command[4])});
    }
    changed_.notify_all();
    // The id is announced before Append takes it, and nothing else runs on this thread in between.
    // A held entry may end up with a later id than the one announced.
    Reply(session, Bulk(std::to_string(next_id_) + "-0"));
    if (mode_ == Mode::kHoldPublishes) held_.push_back(std::move(calls));
    else Append(std::move(calls));
    return;
  } else if (name == "PUBSUB" && command.size() == 3) {
    return Reply(session, "*2\r\n" + Bulk(command[2]) + ":0\r\n");
  } else {
    return Reply(session, "-ERR unknown command\r\n");
  }
  if (session->served) return;
  // The end of a handshake: the reader's first read of the stream, or the writer's first PING.
  session->served = true;
  if (mode_ == Mode::kCloseAfterHandshake) {
    // Set at once, so that Staying leaves this connection out during the short delay, which gives
    // the client time to read the answer.
    session->closing = true;
    session->close_timer.expires_after(std::chrono::milliseconds(10));
    session->close_timer.async_wait([session](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec) session->socket.close(ignored);
    });
  }
}

// Tried when an XREAD arrives and again after each Append; false leaves the session as it was.
// With after = 2 and count = 2, a stream of 1 to 5 gives entries 3 and 4.
bool FakeRedis::Answer(const std::shared_ptr<Session>& session) {
  if (!session->blocked || !session->socket.is_open()) return false;
  if (session->served && mode_ != Mode::kServe && mode_ != Mode::kHoldPublishes) return false;
  std::vector<std::pair<std::uint64_t, Calls>> entries;
  for (const auto& entry : stream_)
    if (entry.first > session->after && entries.size() < session->count) entries.push_back(entry);
  if (entries.empty()) return false;
  session->blocked = false;
  session->block_timer.cancel();
  Reply(session, "*1\r\n*2\r\n" + Bulk(session->channel) + EntriesBytes(entries));
  return true;
}

void FakeRedis::Reply(const std::shared_ptr<Session>& session, std::string bytes) {
  if (!session->socket.is_open()) return;
  boost::system::error_code ignored;
  asio::write(session->socket, asio::buffer(bytes), ignored);  // small, on loopback
}

// Ids only grow, so stream_ stays sorted, as the walks over it expect. MAXLEN is recorded but
// trims nothing here.
void FakeRedis::Append(Calls calls) {
  stream_.emplace_back(next_id_++, std::move(calls));
  for (auto& session : sessions_) Answer(session);
}

}  // namespace painel::testing
