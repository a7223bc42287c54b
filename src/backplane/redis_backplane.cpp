#include "backplane/redis_backplane.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "backplane/redis_protocol.h"
#include "websocket/asio_ssl.h"
#include "websocket/keep_alive.h"

namespace painel {
namespace {

/// What a message costs while it waits for Redis: the text and the sender in the queue, in the
/// envelope formatted for the wire, and the bookkeeping around them.
constexpr std::size_t kEntryCost = 192;

/// Bytes a channel message may take on the wire beyond its text: the push's framing, the channel's
/// name and the envelope's head.
constexpr std::size_t kReplyOverhead = 1024;

/// Keep-alive probes after 5 s of silence, every 2 s, 3 of them: a Redis host that vanished is
/// noticed even between PINGs, whatever the system's default (two hours).
constexpr KeepAliveProbes kRedisKeepAlive{5, 2, 3};

constexpr std::chrono::milliseconds kSentinelLastRetry{1000};

std::string NewServerId() {
  std::random_device random;
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  return id;
}

std::string Reason(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "Redis fechou a conexão";
  return ec.message();
}


bool IsPong(RedisValue reply) { return reply.Is(RedisType::kStatus) && reply.Text() == "PONG"; }

/// Entries one XREAD asks for: a burst's worth, so that a read keeps up with a crowd of stations.
constexpr std::size_t kReadCount = 128;
/// After a read that passed its budget, this many entries are read one at a time: large calls.
constexpr std::size_t kSingleReads = 1024;

}  // namespace

/// One connection to Redis. Each attempt gets new ones: handlers of an earlier attempt keep
/// theirs alive until they run, and find it stale.
struct RedisBackplane::Link {
  Link(asio::io_context& io, bool is_reader, std::uint64_t of_attempt, std::size_t max_reply)
      : socket(io), reads_stream(is_reader), attempt(of_attempt), reader(max_reply) {}
  tcp::socket socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;  // over `socket` with rediss://
  const bool reads_stream;  // the reader (XREAD); otherwise the writer (XADD, PING)
  const std::uint64_t attempt;
  RedisReplyReader reader;  // received into straight from the socket
  std::string out;          // formatted commands waiting for the write in flight
  bool writing = false;
  int handshake_left = 0;   // replies still due before the connection serves
  bool ready = false;       // every handshake reply arrived
  std::optional<std::chrono::steady_clock::time_point> ping_sent;  // a PING (the reader: an XREAD) not answered yet
};

RedisBackplane::RedisBackplane(RedisAddress address, std::string channel, DeliverEvent deliver, LogEvent log,
                               BackplaneTiming timing, BackplaneLimits limits)
    : address_(std::move(address)),
      channel_(std::move(channel)),
      server_id_(NewServerId()),
      deliver_(std::move(deliver)),
      log_(std::move(log)),
      timing_(timing),
      limits_(limits),
      retry_(timing.first_retry),
      jitter_(std::random_device{}()) {}

RedisBackplane::~RedisBackplane() { Stop(); }

std::size_t RedisBackplane::Cost(const Message& message) {
  return 2 * (message.sender.size() + message.text.size() + message.room.size()) + kEntryCost;
}

void RedisBackplane::Publish(std::string sender, std::string text, std::string room) {
  Message message{std::move(sender), std::move(text), std::move(room)};
  const std::size_t cost = Cost(message);
  bool stopped = false;
  {
    std::unique_lock lock(mutex_);
    stopped = !running_;
    // A call queued before the stop is relayed by Shutdown: one that comes after it waits for
    // that, so that a station's calls keep their order (a bounded wait, during a stop only).
    if (stopped) wound_down_.wait(lock, [this] { return !winding_down_; });
    if (!stopped && (backlog_ == 0 || backlog_ + cost <= limits_.max_backlog)) {
      backlog_ += cost;
      inbox_.push_back(std::move(message));
      if (!draining_) {
        draining_ = true;
        asio::post(*io_, [this] { Drain(); });
      }
      return;
    }
  }
  if (stopped) {
    const Delivery delivery{message.sender, message.text, message.room};
    return deliver_({&delivery, 1});
  }
  Shed(message);
}

void RedisBackplane::Shed(const Message& message) {
  // Redis cannot take it now, and this server's clients must not wait for it: relayed here at
  // once, before messages still on their way through Redis. The other servers never get it.
  overflows_.fetch_add(1, std::memory_order_relaxed);
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !shedding_;
    shedding_ = true;
    ++shed_;
  }
  if (first)
    log_("#Redis: mais de " + std::to_string(limits_.max_backlog) +
         " bytes à espera do Redis; as chamadas seguintes só neste servidor");
  const Delivery delivery{message.sender, message.text, message.room};
  deliver_({&delivery, 1});
}

void RedisBackplane::Drain() {
  std::deque<Message> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (inbox_.empty()) {
        draining_ = false;
        break;
      }
      batch.swap(inbox_);
    }
    const bool up = state_ == State::kUp;
    std::string bytes;
    std::vector<Delivery> local;
    const std::size_t first = kept_.size();
    for (auto& message : batch) {
      kept_.push_back({next_sequence_++, std::move(message)});
      // Redis down: relayed here at once, kept for Redis.
      if (!up) kept_.back().relayed = true;
    }
    if (up) {
      // One write for the burst, its calls in as few entries as they fit.
      AppendAdds(bytes, first);
      Send(writer_, std::move(bytes));
    } else {
      answered_ = kept_.size();
      local.reserve(kept_.size() - first);
      for (std::size_t i = first; i < kept_.size(); ++i)
        local.push_back({kept_[i].message.sender, kept_[i].message.text, kept_[i].message.room});
      deliver_(local);
    }
    batch.clear();
  }
}

void RedisBackplane::DeliverPending() {
  std::vector<Delivery> local;
  for (auto& entry : kept_) {
    if (entry.relayed) continue;
    entry.relayed = true;
    local.push_back({entry.message.sender, entry.message.text, entry.message.room});
  }
  if (!local.empty()) deliver_(local);
  Trim();
}

void RedisBackplane::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  io_ = std::make_unique<asio::io_context>(1);
  resolver_ = std::make_unique<tcp::resolver>(*io_);
  timer_ = std::make_unique<asio::steady_timer>(*io_);
  ping_timer_ = std::make_unique<asio::steady_timer>(*io_);
  stopping_ = false;
  state_ = State::kStarting;
  retry_ = timing_.first_retry;
  asio::post(*io_, [this] { Connect(); });
  running_ = true;
  work_.emplace(io_->get_executor());  // run() returns only after Shutdown
  thread_ = std::thread([this] {
    // A handler that throws (memory exhausted) must not end the process: the loop goes on, and
    // the backplane with it.
    for (;;) {
      try {
        io_->run();
        return;
      } catch (const std::exception& e) {
        log_(std::string("#Redis erro: ") + e.what());
      }
    }
  });
}

void RedisBackplane::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    winding_down_ = true;
  }
  asio::post(*io_, [this] { Shutdown(); });
  thread_.join();
  reader_.reset();
  writer_.reset();
  ping_timer_.reset();
  timer_.reset();
  resolver_.reset();
  io_.reset();
}

void RedisBackplane::Connect() {
  const std::uint64_t attempt = ++attempt_;
  timer_->expires_after(timing_.connect_limit);
  timer_->async_wait([this, attempt](const boost::system::error_code& ec) {
    if (!ec && !stopping_ && attempt == attempt_ && state_ != State::kUp)
      Fail("sem resposta em " + std::to_string(timing_.connect_limit.count()) + " ms");
  });
  // Behind Sentinel, the master is whoever the sentinels name now.
  if (!address_.sentinels.empty()) return AskSentinels(attempt);
  ConnectTo(attempt, address_.host, address_.port);
}

void RedisBackplane::ConnectTo(std::uint64_t attempt, std::string host, std::uint16_t port) {
  target_ = HostAndPort(host, port);
  tls_host_ = host;
  resolver_->async_resolve(host, std::to_string(port),
                           [this, attempt](const boost::system::error_code& ec, tcp::resolver::results_type endpoints) {
                             OnResolved(attempt, ec, std::move(endpoints));
                           });
}

void RedisBackplane::OnResolved(std::uint64_t attempt, const boost::system::error_code& ec,
                                tcp::resolver::results_type endpoints) {
  if (stopping_ || attempt != attempt_) return;
  if (ec) return Fail(ec.message());
  // An entry is at most a client's message in an envelope; a longer read is no Redis the
  // backplane can use. The newest entries for the history are read in one reply too.
  const std::size_t entry = limits_.max_message + channel_.size() + kReplyOverhead;
  reader_ = std::make_shared<Link>(*io_, true, attempt, limits_.read_budget + entry);
  writer_ = std::make_shared<Link>(*io_, false, attempt, entry);
  for (const auto& link : {reader_, writer_})
    asio::async_connect(link->socket, endpoints,
                        [this, link](const boost::system::error_code& error, const tcp::endpoint&) {
                          OnConnected(link, error);
                        });
}

void RedisBackplane::OnConnected(const std::shared_ptr<Link>& link, const boost::system::error_code& ec) {
  if (stopping_ || link->attempt != attempt_) return;
  if (ec) return Fail(Reason(ec));
  boost::system::error_code ignored;
  link->socket.set_option(tcp::no_delay(true), ignored);
  EnableKeepAlive(link->socket, kRedisKeepAlive);
  if (!address_.tls) return Begin(link);
  if (!tls_context_) {
    try {
      tls_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      if (address_.ca_file.empty()) tls_context_->set_default_verify_paths();
      else tls_context_->load_verify_file(address_.ca_file);
    } catch (const boost::system::system_error& e) {
      tls_context_.reset();
      return Fail("TLS: " + address_.ca_file + ": " + e.code().message());
    }
  }
  // Redis's certificate must be signed by a trusted authority and name the host the URL names.
  link->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(link->socket, *tls_context_);
  link->tls->set_verify_mode(asio::ssl::verify_peer);
  link->tls->set_verify_callback(asio::ssl::host_name_verification(tls_host_));
  boost::system::error_code not_an_address;
  asio::ip::make_address(tls_host_, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(link->tls->native_handle(), tls_host_.c_str());
  link->tls->async_handshake(asio::ssl::stream_base::client, [this, link](const boost::system::error_code& error) {
    if (stopping_ || link->attempt != attempt_) return;
    if (error) return Fail("TLS: " + error.message());
    Begin(link);
  });
}

void RedisBackplane::Begin(const std::shared_ptr<Link>& link) {
  std::string handshake;
  if (!address_.password.empty()) {
    handshake += address_.user.empty() ? FormatRedisCommand({"AUTH", address_.password})
                                       : FormatRedisCommand({"AUTH", address_.user, address_.password});
    ++link->handshake_left;
  }
  if (address_.db != 0) {
    handshake += FormatRedisCommand({"SELECT", std::to_string(address_.db)});
    ++link->handshake_left;
  }
  // A master the sentinels named may have been demoted since: the writer makes sure.
  if (!link->reads_stream && !address_.sentinels.empty()) {
    handshake += FormatRedisCommand({"ROLE"});
    ++link->handshake_left;
  }
  // Ready only once Redis has answered. A server's first reader asks for the stream's end (its
  // newest entries, the history's seed); later ones go on from the last entry read.
  if (link->reads_stream && !last_id_) {
    // The master's clock first: this server's start in the stream's terms.
    seeding_ = true;
    handshake += FormatRedisCommand({"TIME"});
    ++link->handshake_left;
    handshake += SeedQuery({});
  } else
    handshake += FormatRedisCommand({"PING"});
  ++link->handshake_left;
  Send(link, std::move(handshake));
  Read(link);
}

void RedisBackplane::Read(const std::shared_ptr<Link>& link) {
  auto done = [this, link](const boost::system::error_code& ec, std::size_t n) { OnRead(link, ec, n); };
  const std::span<char> space = link->reader.Space();
  if (link->tls) link->tls->async_read_some(asio::buffer(space.data(), space.size()), std::move(done));
  else link->socket.async_read_some(asio::buffer(space.data(), space.size()), std::move(done));
}

void RedisBackplane::OnRead(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, std::size_t n) {
  if (stopping_ || link->attempt != attempt_) return;
  if (ec) return Fail(Reason(ec));
  // Every stream entry of this read is relayed in one go; the views point into the reader's
  // buffer, which stays as it is until the next read.
  std::vector<Delivery>& batch = batch_;
  batch.clear();
  std::optional<std::string> failure;
  try {
    link->reader.Commit(n);
    while (!failure) {
      const RedisValue reply = link->reader.Next();
      if (!reply) break;
      failure = OnReply(*link, reply, batch);
    }
  } catch (const std::runtime_error& e) {
    failure = std::string("resposta inválida do Redis: ") + e.what();
    // Entries larger than a read's budget lie ahead: the next connection reads them one at a
    // time (and a starting server's history from fewer of them), so that they pass.
    if (link->reads_stream && link->reader.Over()) {
      single_reads_ = kSingleReads;
      history_entries_ /= 2;
    }
  }
  // Before a failure's pending messages: these came first.
  if (!batch.empty()) deliver_(batch);
  batch.clear();
  Trim();
  if (failure) return Fail(*failure);
  Read(link);
}

std::optional<std::string> RedisBackplane::OnReply(Link& link, RedisValue reply, std::vector<Delivery>& batch) {
  std::string error;
  if (IsRedisError(reply, error)) return error;
  if (link.handshake_left > 0) {
    if (reply.IsArray() && reply.Size() > 0 && reply.First().IsString()) {
      const std::string_view role = reply.First().Text();
      if (role == "slave" || role == "sentinel") return "não é o mestre (" + std::string(role) + ")";
    }
    if (link.reads_stream && seeding_) OnStartTime(reply);
    link.ready = --link.handshake_left == 0;
    // A starting server's history may take more than one page; the reader serves once it has them.
    if (link.ready && link.reads_stream && seeding_)
      if (const auto older = OnStreamEnd(reply)) {
        Send(reader_, SeedQuery(*older));
        link.ready = false;
        ++link.handshake_left;
      }
    if (reader_->ready && writer_->ready) OnUp();
    return std::nullopt;
  }
  if (link.reads_stream) {
    // An XREAD's answer: nothing new within its block (nil), or [[key, [entry, ...]]], each entry
    // [id, [field, value, ...]].
    link.ping_sent.reset();
    if (reply.IsArray() && reply.Size() == 1 && reply.First().IsArray() && reply.First().Size() == 2 &&
        reply.First()[1].IsArray()) {
      const RedisValue entries = reply.First()[1];
      std::string_view last;
      for (RedisValue entry = entries.First(); entry; entry = entries.Next(entry)) {
        if (!entry.IsArray() || entry.Size() != 2 || !entry.First().IsString())
          return std::string("resposta inesperada ao XREAD");
        last = entry.First().Text();
        OnStreamEntry(last, entry[1], batch);
      }
      if (!last.empty()) {
        if (last_id_) last_id_->assign(last);
        else last_id_.emplace(last);
      }
    } else if (!reply.Is(RedisType::kNil)) {
      return std::string("resposta inesperada ao XREAD");
    }
    if (state_ == State::kUp) ReadStream();
    return std::nullopt;
  }
  if (IsPong(reply)) {
    link.ping_sent.reset();
    return std::nullopt;
  }
  if (reply.IsString()) {
    // An XADD's id: the oldest entry on its way is in Redis. It stays kept until the reader has it
    // back, and a while after that (Trim).
    if (!adds_.empty()) {
      const StreamId id = ParseStreamId(reply.Text());
      const std::size_t end = std::min(answered_ + adds_.front(), kept_.size());
      for (; answered_ < end; ++answered_)
        if (!kept_[answered_].id.Known()) kept_[answered_].id = id;
      adds_.pop_front();
    }
    return std::nullopt;
  }
  if (reply.IsArray() && reply.Size() == 2 && reply[1].Is(RedisType::kInteger)) {
    // PUBSUB NUMSUB: servers of the previous version listen on the channel of the same name, and
    // neither side gets the other's calls. Said when it changes, never silently.
    const long long listeners = reply[1].Integer();
    if (listeners != old_listeners_) {
      log_(listeners > 0 ? "#Redis: " + std::to_string(listeners) +
                               " servidor(es) de versão anterior no canal \"" + channel_ +
                               "\" não trocam chamadas com este (este usa o fluxo do Redis)"
                         : "#Redis: nenhum servidor de versão anterior no canal \"" + channel_ + "\"");
      old_listeners_ = listeners;
    }
  }
  return std::nullopt;
}

void RedisBackplane::OnUp() {
  if (state_ == State::kDown) reconnects_.fetch_add(1, std::memory_order_relaxed);
  state_ = State::kUp;
  up_since_ = std::chrono::steady_clock::now();
  timer_->cancel();
  connected_.store(true, std::memory_order_relaxed);
  log_("#Redis conectado: " + target_);
  ReadStream();
  // What was kept while Redis was down (or not acknowledged before it went, or in the stream only
  // a moment before), in its order, before anything newer.
  AppendKept();
  pings_ = 0;
  Ping(attempt_);
}

void RedisBackplane::ReadStream() {
  reader_->ping_sent = std::chrono::steady_clock::now();
  Send(reader_, FormatRedisCommand({"XREAD", "COUNT", std::to_string(single_reads_ > 0 ? 1 : kReadCount), "BLOCK",
                                    std::to_string(timing_.ping_interval.count()), "STREAMS", channel_,
                                    last_id_.value_or("0-0")}));
}

void RedisBackplane::Ping(std::uint64_t attempt) {
  if (stopping_ || attempt != attempt_ || state_ != State::kUp) return;
  const auto now = std::chrono::steady_clock::now();
  // The reader's XREAD answers within its block; past that it is as late as an unanswered PING.
  const auto read_limit = timing_.ping_interval + timing_.answer_limit;
  const auto limit = [&](const Link& link) { return link.reads_stream ? read_limit : timing_.answer_limit; };
  for (const auto& link : {reader_, writer_})
    if (link->ping_sent && now - *link->ping_sent >= limit(*link))
      return Fail("sem resposta em " + std::to_string(timing_.answer_limit.count()) + " ms");
  if (!writer_->ping_sent) {
    writer_->ping_sent = now;
    std::string bytes = FormatRedisCommand({"PING"});
    if (pings_++ % 10 == 0) bytes += FormatRedisCommand({"PUBSUB", "NUMSUB", channel_});
    Send(writer_, std::move(bytes));
  }
  // Checked again when the oldest request's time runs out, or at the next PING, whichever is first.
  auto next = now + timing_.ping_interval;
  for (const auto& link : {reader_, writer_})
    if (link->ping_sent) next = std::min(next, *link->ping_sent + limit(*link));
  ping_timer_->expires_at(next);
  ping_timer_->async_wait([this, attempt](const boost::system::error_code& ec) {
    if (!ec) Ping(attempt);
  });
}

void RedisBackplane::Send(const std::shared_ptr<Link>& link, std::string bytes) {
  // Taken over whole when nothing else waits: what was kept for Redis is not copied once more.
  if (link->out.empty()) link->out = std::move(bytes);
  else link->out += bytes;
  if (!link->writing) Write(link);
}

void RedisBackplane::Write(const std::shared_ptr<Link>& link) {
  // The bytes belong to the write until it completes, even when a failure has moved on.
  auto bytes = std::make_shared<std::string>(std::move(link->out));
  link->out.clear();
  link->writing = true;
  auto done = [this, link, bytes](const boost::system::error_code& ec, std::size_t) {
    if (stopping_ || link->attempt != attempt_) return;
    link->writing = false;
    if (ec) return Fail(Reason(ec));
    if (!link->out.empty()) Write(link);
  };
  if (link->tls) asio::async_write(*link->tls, asio::buffer(*bytes), std::move(done));
  else asio::async_write(link->socket, asio::buffer(*bytes), std::move(done));
}

void RedisBackplane::Fail(const std::string& reason) {
  if (stopping_) return;
  const std::uint64_t attempt = ++attempt_;
  CloseLinks();
  ping_timer_->cancel();
  // What was appended and has not come back is relayed here, before anything Publish queued after
  // it; what Redis did not acknowledge is appended again once it is back.
  const bool was_up = state_ == State::kUp;
  const bool log = state_ != State::kDown;
  state_ = State::kDown;
  answered_ = kept_.size();
  adds_.clear();
  DeliverPending();
  connected_.store(false, std::memory_order_relaxed);
  if (log) log_("#Redis desconectado: " + target_ + " (" + reason + ")");
  // A connection that stayed up long enough starts the schedule over; one that fails right after
  // its handshake keeps it growing, so a Redis that drops every connection is not hammered.
  if (was_up && std::chrono::steady_clock::now() - up_since_ >= timing_.healthy_after) retry_ = timing_.first_retry;
  // Spread over a quarter either way, so that servers that lost Redis together do not return
  // in step.
  const auto wait = retry_ * std::uniform_int_distribution<int>(75, 125)(jitter_) / 100;
  // Behind Sentinel a failover names a new master within seconds, and asking is cheap: at most a
  // second between attempts, so that the new master is found soon after.
  const auto last_retry = address_.sentinels.empty() ? timing_.last_retry
                                                     : std::min(timing_.last_retry, kSentinelLastRetry);
  retry_ = std::min(retry_ * 2, last_retry);
  timer_->expires_after(wait);
  timer_->async_wait([this, attempt](const boost::system::error_code& ec) {
    if (!ec && !stopping_ && attempt == attempt_) Connect();
  });
}

void RedisBackplane::CloseLinks() {
  if (seeding_) {
    // The history's pages are read again, whole, by the next connection.
    seeding_ = false;
    last_id_.reset();
    seed_calls_.clear();
    start_id_ = {};
  }
  boost::system::error_code ignored;
  resolver_->cancel();
  for (auto* link : {&reader_, &writer_}) {
    if (*link) (*link)->socket.close(ignored);
    link->reset();
  }
  CloseSentinelQueries();
}

void RedisBackplane::Shutdown() {
  stopping_ = true;
  state_ = State::kStarting;  // a later Start logs its first connection again
  ++attempt_;
  CloseLinks();
  timer_->cancel();
  ping_timer_->cancel();
  DeliverPending();
  connected_.store(false, std::memory_order_relaxed);
  Drain();  // what Publish queued meanwhile, locally
  // This server's calls that Redis never took stay here: the stopping server has relayed them.
  kept_.clear();
  stored_ = done_ = answered_ = 0;
  adds_.clear();
  stored_bytes_ = 0;
  std::lock_guard lock(mutex_);
  backlog_ = 0;
  work_.reset();
  winding_down_ = false;
  wound_down_.notify_all();
}

}  // namespace painel
