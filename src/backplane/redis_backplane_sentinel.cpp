/*
 * Finds the current Redis master by asking the configured sentinels all at once, and hands the
 * first usable answer to ConnectTo. Each query runs its own chain of resolve, connect, write and
 * read, and an error at any step goes to OnSentinelAnswer, as the bytes read do. A failure only
 * counts towards the total; the attempt fails once the last query has failed too. Handlers share
 * the query list and failure tally without a lock, so they must not run concurrently.
 */
#include <array>
#include <charconv>
#include <stdexcept>

#include "backplane/redis_backplane.h"
#include "backplane/redis_protocol.h"

namespace painel {
namespace {

/// A sentinel's answer is two short strings; anything longer is no sentinel.
constexpr std::size_t kMaxSentinelReply = 4096;

}  // namespace

/// One question to one sentinel: where is the master now.
struct RedisBackplane::SentinelQuery {
  SentinelQuery(asio::io_context& io, std::uint64_t of_attempt, const RedisAddress::Sentinel& whom)
      : resolver(io), socket(io), attempt(of_attempt), sentinel(HostAndPort(whom.host, whom.port)),
        reader(kMaxSentinelReply) {}
  tcp::resolver resolver;
  tcp::socket socket;
  // Compared with attempt_ by Stale, so a late completion cannot act on a newer attempt.
  const std::uint64_t attempt;
  const std::string sentinel;  // "host:port", for the log
  RedisReplyReader reader;
  std::array<char, 1024> in;
  std::string question;
  // Set once the query's outcome is settled, by its own answer or by another sentinel's; its later
  // completions are then dropped.
  bool answered = false;
};

void RedisBackplane::CloseSentinelQueries() {
  boost::system::error_code ignored;
  for (const auto& query : sentinel_queries_) {
    query->resolver.cancel();
    query->socket.close(ignored);
  }
  // Pending handlers hold their own shared_ptr, so a query and its buffers outlive this until they
  // have run.
  sentinel_queries_.clear();
}

// Expects sentinel_queries_ to be empty: its size is what the count of failures is measured
// against.
void RedisBackplane::AskSentinels(std::uint64_t attempt) {
  sentinels_failed_ = 0;
  sentinel_failures_.clear();
  std::string names;
  for (const auto& sentinel : address_.sentinels)
    names += (names.empty() ? "" : ",") + HostAndPort(sentinel.host, sentinel.port);
  target_ = "sentinelas " + names;
  for (const auto& sentinel : address_.sentinels) {
    auto query = std::make_shared<SentinelQuery>(*io_, attempt, sentinel);
    // Kept in the query because async_write does not copy the bytes it sends.
    query->question = FormatRedisCommand({"SENTINEL", "get-master-addr-by-name", address_.master});
    sentinel_queries_.push_back(query);
    query->resolver.async_resolve(
        sentinel.host, std::to_string(sentinel.port),
        [this, query](const boost::system::error_code& ec, tcp::resolver::results_type endpoints) {
          if (Stale(*query)) return;
          if (ec) return OnSentinelAnswer(query, ec.message());
          // Tries the resolved endpoints in turn, and reports an error only when none accepts.
          asio::async_connect(query->socket, endpoints, [this, query](const boost::system::error_code& error,
                                                                      const tcp::endpoint&) {
            if (Stale(*query)) return;
            if (error) return OnSentinelAnswer(query, error.message());
            asio::async_write(query->socket, asio::buffer(query->question),
                              [this, query](const boost::system::error_code& e, std::size_t) {
                                if (Stale(*query)) return;
                                if (e) return OnSentinelAnswer(query, e.message());
                                ReadSentinelAnswer(query);
                              });
          });
        });
  }
}

void RedisBackplane::ReadSentinelAnswer(const std::shared_ptr<SentinelQuery>& query) {
  query->socket.async_read_some(asio::buffer(query->in), [this, query](const boost::system::error_code& r, std::size_t n) {
    if (r) return OnSentinelAnswer(query, r.message());
    try {
      query->reader.Feed({query->in.data(), n});
    } catch (const std::runtime_error& bad) {
      return OnSentinelAnswer(query, std::string(bad.what()));
    }
    // No failure means only that bytes came; the reply may still be partial.
    OnSentinelAnswer(query, std::nullopt);
  });
}

bool RedisBackplane::Stale(const SentinelQuery& query) const {
  return stopping_ || query.attempt != attempt_ || query.answered;
}

void RedisBackplane::OnSentinelAnswer(const std::shared_ptr<SentinelQuery>& query, std::optional<std::string> failure) {
  if (Stale(*query)) return;
  std::string host;
  std::uint16_t port = 0;
  if (!failure) {
    RedisValue reply;
    try {
      reply = query->reader.Next();
    } catch (const std::runtime_error& bad) {
      failure = bad.what();
    }
    // A reply cut across reads loops back here until it is whole, a read fails or the reader
    // refuses it.
    if (!failure && !reply) {
      // The answer is still on its way.
      ReadSentinelAnswer(query);
      return;
    }
    std::string error;
    if (!failure && IsRedisError(reply, error)) failure = error;
    if (!failure) {
      if (reply.IsArray() && reply.Size() == 2 && reply[0].IsString() && reply[1].IsString()) {
        host.assign(reply[0].Text());
        const std::string_view digits = reply[1].Text();
        // The whole text must be a port from 1 to 65535: "6379" passes, while "6379x", "65536" and
        // "0" are refused.
        const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || stop != digits.data() + digits.size() || port == 0 || host.empty())
          failure = "resposta inesperada";
      } else {
        failure = "não conhece o mestre \"" + address_.master + "\"";
      }
    }
  }
  query->answered = true;
  boost::system::error_code ignored;
  query->socket.close(ignored);
  if (failure) {
    sentinel_failures_ += (sentinel_failures_.empty() ? "" : "; ") + query->sentinel + ": " + *failure;
    // With three sentinels, the first two failures are only noted and the third ends the attempt,
    // with all three reasons in the message.
    if (++sentinels_failed_ == sentinel_queries_.size()) Fail("nenhum sentinela deu o mestre: " + sentinel_failures_);
    return;
  }
  // The first to name the master wins; the others' answers are stale from now on.
  for (const auto& other : sentinel_queries_) {
    // Marked before the cancel and close, whose aborted completions would otherwise count as
    // failures.
    other->answered = true;
    other->resolver.cancel();
    other->socket.close(ignored);
  }
  ConnectTo(query->attempt, host, port);
}

}  // namespace painel
