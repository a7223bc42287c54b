#include "backplane/redis_backplane.h"

#include <hiredis/hiredis.h>

#include <array>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <vector>

#include "backplane/envelope.h"
#include "backplane/redis_protocol.h"

namespace painel {
namespace {

// Publications Redis has not read yet; past it Redis is taken for stuck and the backplane goes
// down, so that panels keep getting calls locally.
constexpr std::size_t kMaxUnsent = 64u << 20;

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

}  // namespace

/// One connection to Redis. Each attempt gets new ones: handlers of an earlier attempt keep
/// theirs alive until they run, and find it stale.
struct RedisBackplane::Link {
  Link(asio::io_context& io, bool is_subscriber, std::uint64_t of_attempt)
      : socket(io), subscriber(is_subscriber), attempt(of_attempt) {}
  tcp::socket socket;
  const bool subscriber;
  const std::uint64_t attempt;
  RedisReplyReader reader;
  std::array<char, 16384> in;
  std::string out;          // formatted commands waiting for the write in flight
  bool writing = false;
  int handshake_left = 0;   // replies still due before the connection serves
  bool ready = false;       // every handshake reply arrived
};

RedisBackplane::RedisBackplane(RedisAddress address, std::string channel, DeliverEvent deliver, LogEvent log,
                               BackplaneTiming timing)
    : address_(std::move(address)),
      channel_(std::move(channel)),
      server_id_(NewServerId()),
      deliver_(std::move(deliver)),
      log_(std::move(log)),
      timing_(timing),
      retry_(timing.first_retry),
      jitter_(std::random_device{}()) {}

RedisBackplane::~RedisBackplane() { Stop(); }

void RedisBackplane::Start() {
  std::lock_guard lock(run_mutex_);
  if (running_) return;
  io_ = std::make_unique<asio::io_context>(1);
  resolver_ = std::make_unique<tcp::resolver>(*io_);
  timer_ = std::make_unique<asio::steady_timer>(*io_);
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
    std::lock_guard lock(run_mutex_);
    if (!running_) return;
    running_ = false;
  }
  asio::post(*io_, [this] { Shutdown(); });
  thread_.join();
  subscriber_.reset();
  publisher_.reset();
  timer_.reset();
  resolver_.reset();
  io_.reset();
}

void RedisBackplane::Publish(std::string sender, std::string text) {
  {
    std::lock_guard lock(run_mutex_);
    if (running_) {
      asio::post(*io_, [this, sender = std::move(sender), text = std::move(text)]() mutable {
        DoPublish(sender, text);
      });
      return;
    }
  }
  deliver_(sender, text);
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
  subscriber_ = std::make_shared<Link>(*io_, true, attempt);
  publisher_ = std::make_shared<Link>(*io_, false, attempt);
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
  link->socket.set_option(asio::socket_base::keep_alive(true), ignored);  // a vanished Redis shows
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
  Send(link, std::move(handshake));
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
  try {
    link->reader.Feed({link->in.data(), n});
    while (RedisReply reply = link->reader.Next()) {
      OnReply(*link, *reply);
      if (link->attempt != attempt_) return;  // the reply ended this attempt
    }
  } catch (const std::runtime_error& e) {
    return Fail(std::string("resposta inválida do Redis: ") + e.what());
  }
  Read(link);
}

void RedisBackplane::OnReply(Link& link, const redisReply& reply) {
  std::string error;
  if (IsRedisError(reply, error)) return Fail(error);
  if (link.handshake_left > 0) {
    link.ready = --link.handshake_left == 0;
    if (subscriber_->ready && publisher_->ready) {
      if (state_ == State::kDown) reconnects_.fetch_add(1, std::memory_order_relaxed);
      state_ = State::kUp;
      connected_.store(true, std::memory_order_relaxed);
      retry_ = timing_.first_retry;
      timer_->cancel();
      log_("#Redis conectado: " + HostAndPort(address_));
    }
    return;
  }
  std::string_view payload;
  if (link.subscriber && IsChannelMessage(reply, payload)) OnChannelMessage(payload);
  // The publisher's replies are subscriber counts: nothing to do.
}

void RedisBackplane::Send(const std::shared_ptr<Link>& link, std::string bytes) {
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

void RedisBackplane::DoPublish(std::string& sender, std::string& text) {
  if (state_ != State::kUp) return deliver_(sender, text);
  if (publisher_->out.size() > kMaxUnsent) {
    Fail("o Redis não lê as publicações");
    return deliver_(sender, text);
  }
  const std::uint64_t sequence = next_sequence_++;
  Send(publisher_, FormatRedisCommand({"PUBLISH", channel_, EncodeEnvelope(server_id_, sequence, sender, text)}));
  pending_.push_back({sequence, std::move(sender), std::move(text)});
}

void RedisBackplane::OnChannelMessage(std::string_view payload) {
  const auto envelope = DecodeEnvelope(payload);
  if (!envelope) return;  // not a server's envelope: never relayed
  if (envelope->server == server_id_) return DeliverPending(envelope->sequence);
  deliver_(envelope->sender, envelope->text);
}

void RedisBackplane::DeliverPending(std::uint64_t up_to) {
  // Redis keeps a connection's publications in order, so an earlier one still pending here was
  // lost on the way: it too goes to this server's clients, in its place.
  while (!pending_.empty() && pending_.front().sequence <= up_to) {
    Pending message = std::move(pending_.front());
    pending_.pop_front();
    deliver_(message.sender, message.text);
  }
}

void RedisBackplane::Fail(const std::string& reason) {
  if (stopping_) return;
  const std::uint64_t attempt = ++attempt_;
  CloseLinks();
  DeliverPending(std::numeric_limits<std::uint64_t>::max());
  if (state_ != State::kDown) log_("#Redis desconectado: " + HostAndPort(address_) + " (" + reason + ")");
  state_ = State::kDown;
  connected_.store(false, std::memory_order_relaxed);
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
  connected_.store(false, std::memory_order_relaxed);
  ++attempt_;
  CloseLinks();
  timer_->cancel();
  DeliverPending(std::numeric_limits<std::uint64_t>::max());
  work_.reset();
}

}  // namespace painel
