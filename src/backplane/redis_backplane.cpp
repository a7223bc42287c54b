#include "backplane/redis_backplane.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "backplane/envelope.h"
#include "backplane/redis_protocol.h"

namespace painel {
namespace {

/// What a message costs while it waits for Redis: the text and the sender in the queue, in the
/// envelope formatted for the wire, and the bookkeeping around them.
constexpr std::size_t kEntryCost = 192;

/// Bytes a channel message may take on the wire beyond its text: the push's framing, the channel's
/// name and the envelope's head.
constexpr std::size_t kReplyOverhead = 1024;

/// Keep-alive probes after a few seconds of silence: a Redis host that vanished is noticed even
/// between PINGs, whatever the system's default (two hours).
constexpr int kKeepAliveIdle = 5;      // seconds
constexpr int kKeepAliveInterval = 2;  // seconds
constexpr int kKeepAliveCount = 3;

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

void SetShortKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  socket.set_option(Idle(kKeepAliveIdle), ignored);
  socket.set_option(Interval(kKeepAliveInterval), ignored);
  socket.set_option(Count(kKeepAliveCount), ignored);
#endif
}

/// A client's address as a server's log shows it: IPv4 dotted, or IPv6.
bool IsAddress(std::string_view sender) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(sender), ec);
  return !ec;
}

/// A PING's answer: "+PONG" on the publisher, ["pong", ""] on the subscriber.
bool IsPong(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_STATUS) return std::string_view(reply.str, reply.len) == "PONG";
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2) return false;
  const redisReply* kind = reply.element[0];
  return kind->type == REDIS_REPLY_STRING && std::string_view(kind->str, kind->len) == "pong";
}

}  // namespace

/// One connection to Redis. Each attempt gets new ones: handlers of an earlier attempt keep
/// theirs alive until they run, and find it stale.
struct RedisBackplane::Link {
  Link(asio::io_context& io, bool is_subscriber, std::uint64_t of_attempt, std::size_t max_reply)
      : socket(io), subscriber(is_subscriber), attempt(of_attempt), reader(max_reply) {}
  tcp::socket socket;
  const bool subscriber;
  const std::uint64_t attempt;
  RedisReplyReader reader;
  std::array<char, 65536> in;
  std::string out;          // formatted commands waiting for the write in flight
  bool writing = false;
  int handshake_left = 0;   // replies still due before the connection serves
  bool ready = false;       // every handshake reply arrived
  std::optional<std::chrono::steady_clock::time_point> ping_sent;  // a PING not answered yet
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

std::size_t RedisBackplane::Cost(std::string_view sender, std::string_view text, std::string_view room) {
  return 2 * (sender.size() + text.size() + room.size()) + kEntryCost;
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
  }
  asio::post(*io_, [this] { Shutdown(); });
  thread_.join();
  subscriber_.reset();
  publisher_.reset();
  ping_timer_.reset();
  timer_.reset();
  resolver_.reset();
  io_.reset();
}

void RedisBackplane::Publish(std::string sender, std::string text, std::string room) {
  const std::size_t cost = Cost(sender, text, room);
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Down or stopped, with nothing queued before it: relayed here and now, like a single
      // server's message.
      if (!up_ && inbox_.empty() && !draining_) break;
      if (running_ && (backlog_ == 0 || backlog_ + cost <= limits_.max_backlog)) {
        backlog_ += cost;
        inbox_.push_back({std::move(sender), std::move(text), std::move(room)});
        if (!draining_) {
          draining_ = true;
          asio::post(*io_, [this] { Drain(); });
        }
        return;
      }
      // Full: Redis does not keep up. It is taken as down, and this sender waits until what is
      // queued before its message has been relayed locally.
      if (running_ && up_ && !overflowing_) {
        overflowing_ = true;
        overflows_.fetch_add(1, std::memory_order_relaxed);
        asio::post(*io_, [this] {
          bool full = false;
          {
            std::lock_guard guard(mutex_);
            full = backlog_ > limits_.max_backlog / 2;
          }
          // Still well behind when this runs: Redis may have caught up meanwhile, or a new link be up.
          if (state_ == State::kUp && full)
            Fail("mais de " + std::to_string(limits_.max_backlog) + " bytes à espera do Redis");
          std::lock_guard guard(mutex_);
          overflowing_ = false;  // only now: until Fail, the backlog is still this one overflow
        });
      }
      room_.wait(lock);
    }
  }
  const Delivery delivery{sender, text, room};
  deliver_({&delivery, 1});
}

void RedisBackplane::Release(std::size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    backlog_ -= bytes;
  }
  room_.notify_all();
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
    if (state_ == State::kUp) {
      // One write for the burst: Redis reads the PUBLISH commands back to back.
      std::string bytes;
      for (auto& message : batch) {
        const std::uint64_t sequence = next_sequence_++;
        bytes += FormatRedisCommand(
            {"PUBLISH", channel_,
             EncodeEnvelope(server_id_, sequence, message.sender, message.text,
                            rooms_ ? std::optional<std::string_view>(message.room) : std::nullopt)});
        pending_.push_back({sequence, std::move(message.sender), std::move(message.text), std::move(message.room)});
      }
      Send(publisher_, bytes);
    } else {
      DeliverLocally(batch);
    }
    batch.clear();
  }
  room_.notify_all();  // a sender waiting for the queue to empty may go on by itself
}

void RedisBackplane::Connect() {
  const std::uint64_t attempt = ++attempt_;
  timer_->expires_after(timing_.connect_limit);
  timer_->async_wait([this, attempt](const boost::system::error_code& ec) {
    if (!ec && !stopping_ && attempt == attempt_ && state_ != State::kUp)
      Fail("sem resposta em " + std::to_string(timing_.connect_limit.count()) + " ms");
  });
  resolver_->async_resolve(address_.host, std::to_string(address_.port),
                           [this, attempt](const boost::system::error_code& ec, tcp::resolver::results_type endpoints) {
                             OnResolved(attempt, ec, std::move(endpoints));
                           });
}

void RedisBackplane::OnResolved(std::uint64_t attempt, const boost::system::error_code& ec,
                                tcp::resolver::results_type endpoints) {
  if (stopping_ || attempt != attempt_) return;
  if (ec) return Fail(ec.message());
  // A channel message is at most a client's message in an envelope; a longer reply is no Redis
  // the backplane can use.
  const std::size_t max_reply = limits_.max_message + channel_.size() + kReplyOverhead;
  subscriber_ = std::make_shared<Link>(*io_, true, attempt, max_reply);
  publisher_ = std::make_shared<Link>(*io_, false, attempt, max_reply);
  for (const auto& link : {subscriber_, publisher_})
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
  SetShortKeepAlive(link->socket);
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
  // Ready only once Redis has answered: the subscription confirmed, or a PING.
  handshake += link->subscriber ? FormatRedisCommand({"SUBSCRIBE", channel_}) : FormatRedisCommand({"PING"});
  ++link->handshake_left;
  Send(link, handshake);
  Read(link);
}

void RedisBackplane::Read(const std::shared_ptr<Link>& link) {
  link->socket.async_read_some(asio::buffer(link->in), [this, link](const boost::system::error_code& ec, std::size_t n) {
    OnRead(link, ec, n);
  });
}

void RedisBackplane::OnRead(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, std::size_t n) {
  if (stopping_ || link->attempt != attempt_) return;
  if (ec) return Fail(Reason(ec));
  // Every channel message of this read is relayed in one go; the views point into the replies.
  std::vector<RedisReply> replies;
  std::vector<Delivery> batch;
  std::size_t released = 0;
  std::optional<std::string> failure;
  try {
    link->reader.Feed({link->in.data(), n});
    while (!failure) {
      RedisReply reply = link->reader.Next();
      if (!reply) break;
      failure = OnReply(*link, *reply, batch, released);
      replies.push_back(std::move(reply));
    }
  } catch (const std::runtime_error& e) {
    failure = std::string("resposta inválida do Redis: ") + e.what();
  }
  // Before a failure's pending messages: these came first.
  if (!batch.empty()) deliver_(batch);
  lost_.clear();
  Release(released);
  if (failure) return Fail(*failure);
  Read(link);
}

std::optional<std::string> RedisBackplane::OnReply(Link& link, const redisReply& reply, std::vector<Delivery>& batch,
                                                   std::size_t& released) {
  std::string error;
  if (IsRedisError(reply, error)) return error;
  if (link.handshake_left > 0) {
    link.ready = --link.handshake_left == 0;
    if (subscriber_->ready && publisher_->ready) OnUp();
    return std::nullopt;
  }
  if (IsPong(reply)) {
    link.ping_sent.reset();
    return std::nullopt;
  }
  std::string_view payload;
  if (link.subscriber && IsChannelMessage(reply, payload)) OnChannelMessage(payload, batch, released);
  // The publisher's other replies are subscriber counts: nothing to do.
  return std::nullopt;
}

void RedisBackplane::OnUp() {
  if (state_ == State::kDown) reconnects_.fetch_add(1, std::memory_order_relaxed);
  state_ = State::kUp;
  up_since_ = std::chrono::steady_clock::now();
  timer_->cancel();
  {
    std::lock_guard lock(mutex_);
    up_ = true;
  }
  connected_.store(true, std::memory_order_relaxed);
  log_("#Redis conectado: " + HostAndPort(address_));
  Ping(attempt_);
}

void RedisBackplane::Ping(std::uint64_t attempt) {
  if (stopping_ || attempt != attempt_ || state_ != State::kUp) return;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& link : {subscriber_, publisher_}) {
    if (link->ping_sent) {
      if (now - *link->ping_sent >= timing_.answer_limit)
        return Fail("sem resposta em " + std::to_string(timing_.answer_limit.count()) + " ms");
      continue;  // still within its time
    }
    link->ping_sent = now;
    Send(link, FormatRedisCommand({"PING"}));
  }
  // Checked again when the oldest PING's time runs out, or at the next PING, whichever is first.
  auto next = now + timing_.ping_interval;
  for (const auto& link : {subscriber_, publisher_})
    if (link->ping_sent) next = std::min(next, *link->ping_sent + timing_.answer_limit);
  ping_timer_->expires_at(next);
  ping_timer_->async_wait([this, attempt](const boost::system::error_code& ec) {
    if (!ec) Ping(attempt);
  });
}

void RedisBackplane::Send(const std::shared_ptr<Link>& link, std::string_view bytes) {
  link->out += bytes;
  if (!link->writing) Write(link);
}

void RedisBackplane::Write(const std::shared_ptr<Link>& link) {
  // The bytes belong to the write until it completes, even when a failure has moved on.
  auto bytes = std::make_shared<std::string>(std::move(link->out));
  link->out.clear();
  link->writing = true;
  asio::async_write(link->socket, asio::buffer(*bytes),
                    [this, link, bytes](const boost::system::error_code& ec, std::size_t) {
                      if (stopping_ || link->attempt != attempt_) return;
                      link->writing = false;
                      if (ec) return Fail(Reason(ec));
                      if (!link->out.empty()) Write(link);
                    });
}

void RedisBackplane::OnChannelMessage(std::string_view payload, std::vector<Delivery>& batch, std::size_t& released) {
  const auto envelope = DecodeEnvelope(payload);
  // Held to a client's rules: a server's envelope (text in UTF-8), a message no longer than a
  // client may send.
  // A server with rooms off takes no message of a room: it would reach panels of every room.
  if (!envelope || envelope->text.size() > limits_.max_message || (envelope->room && !rooms_)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (envelope->server == server_id_) {
    // This server's own come back in the order it published them, each as it was sent; anything
    // else under its id was published by someone else and releases nothing.
    const auto own = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.sequence == envelope->sequence && p.sender == envelope->sender && p.text == envelope->text &&
             p.room == envelope->room.value_or(std::string_view());
    });
    if (own == pending_.end()) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Redis keeps a connection's publications in order: those before it were lost on the way, and
    // go to this server's clients in their place (kept alive until the batch is relayed).
    for (auto it = pending_.begin(); it != own; ++it) {
      released += Cost(it->sender, it->text, it->room);
      lost_.push_back(std::move(*it));
      batch.push_back({lost_.back().sender, lost_.back().text, lost_.back().room});
    }
    released += Cost(own->sender, own->text, own->room);
    pending_.erase(pending_.begin(), std::next(own));
  } else if (!IsAddress(envelope->sender)) {
    refused_.fetch_add(1, std::memory_order_relaxed);  // another server's: from a client's address
    return;
  }
  batch.push_back({envelope->sender, envelope->text, envelope->room.value_or(std::string_view())});
}

void RedisBackplane::DeliverPending() {
  DeliverLocally(pending_);
  pending_.clear();
}

template <class Messages>
void RedisBackplane::DeliverLocally(const Messages& messages) {
  if (messages.empty()) return;
  std::vector<Delivery> deliveries;
  deliveries.reserve(messages.size());
  std::size_t bytes = 0;
  for (const auto& message : messages) {
    deliveries.push_back({message.sender, message.text, message.room});
    bytes += Cost(message.sender, message.text, message.room);
  }
  deliver_(deliveries);
  Release(bytes);
}

void RedisBackplane::Fail(const std::string& reason) {
  if (stopping_) return;
  const std::uint64_t attempt = ++attempt_;
  CloseLinks();
  ping_timer_->cancel();
  // What was published and has not come back is relayed here, before anything Publish relays
  // locally from now on.
  DeliverPending();
  const bool was_up = state_ == State::kUp;
  const bool log = state_ != State::kDown;
  state_ = State::kDown;
  {
    std::lock_guard lock(mutex_);
    up_ = false;
  }
  connected_.store(false, std::memory_order_relaxed);
  room_.notify_all();
  if (log) log_("#Redis desconectado: " + HostAndPort(address_) + " (" + reason + ")");
  // A connection that stayed up long enough starts the schedule over; one that fails right after
  // its handshake keeps it growing, so a Redis that drops every connection is not hammered.
  if (was_up && std::chrono::steady_clock::now() - up_since_ >= timing_.healthy_after) retry_ = timing_.first_retry;
  // Spread over a quarter either way, so that servers that lost Redis together do not return
  // in step.
  const auto wait = retry_ * std::uniform_int_distribution<int>(75, 125)(jitter_) / 100;
  retry_ = std::min(retry_ * 2, timing_.last_retry);
  timer_->expires_after(wait);
  timer_->async_wait([this, attempt](const boost::system::error_code& ec) {
    if (!ec && !stopping_ && attempt == attempt_) Connect();
  });
}

void RedisBackplane::CloseLinks() {
  boost::system::error_code ignored;
  resolver_->cancel();
  for (auto* link : {&subscriber_, &publisher_}) {
    if (*link) (*link)->socket.close(ignored);
    link->reset();
  }
}

void RedisBackplane::Shutdown() {
  stopping_ = true;
  state_ = State::kStarting;  // a later Start logs its first connection again
  ++attempt_;
  CloseLinks();
  timer_->cancel();
  ping_timer_->cancel();
  DeliverPending();
  {
    std::lock_guard lock(mutex_);
    up_ = false;
  }
  connected_.store(false, std::memory_order_relaxed);
  Drain();  // what Publish queued meanwhile, locally
  work_.reset();
}

}  // namespace painel
