#pragma once
// Redis's wire protocol: commands formatted here (RESP arrays of bulk strings), replies parsed by
// hiredis's redisReader. No I/O: the backplane's own sockets carry the bytes.

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;
struct redisReader;

namespace painel {

struct RedisReplyFree {
  void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

/// One command with binary-safe arguments, as bytes for the wire.
std::string FormatRedisCommand(std::initializer_list<std::string_view> arguments);
/// The same bytes appended to `out`: a burst of commands in one buffer, with no copy in between.
void AppendRedisCommand(std::string& out, std::initializer_list<std::string_view> arguments);

/// Replies out of the bytes a connection received, however they were cut.
class RedisReplyReader {
 public:
  /// `max_reply`: the most bytes one reply may take on the wire; a longer one fails (Next throws)
  /// once that much of it is buffered, so an announced length is never waited for beyond it.
  explicit RedisReplyReader(std::size_t max_reply = std::numeric_limits<std::size_t>::max());
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  /// Throws std::runtime_error when the bytes are not Redis's protocol.
  void Feed(std::string_view bytes);
  /// The next complete reply, or null until more bytes arrive; throws like Feed, and when the
  /// reply still incomplete is over max_reply.
  RedisReply Next();
  /// True once Next has thrown for a reply over max_reply.
  bool Over() const { return over_; }

 private:
  bool over_ = false;
  redisReader* reader_;
  std::size_t max_reply_;
};

/// True for an error reply; `text` gets its message.
bool IsRedisError(const redisReply& reply, std::string& text);
/// For a subscriber: the payload of a ["message", channel, payload] push, or false.
bool IsChannelMessage(const redisReply& reply, std::string_view& payload);

}  // namespace painel
