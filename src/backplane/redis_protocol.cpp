#include "backplane/redis_protocol.h"

#include <hiredis/hiredis.h>

#include <new>
#include <stdexcept>

namespace painel {
namespace {

/// The most elements an array reply may announce. The replies the backplane reads (subscription
/// confirmations, channel messages) have three; hiredis allocates an array's element pointers as
/// soon as its count is read, so "*1234567890" from a faulty or hostile peer would take gigabytes
/// for nothing. A larger count fails the reply, and the connection, like any protocol error.
constexpr int kMaxArrayElements = 1024;

/// hiredis's own reply constructors, taken from a reader made with them.
const redisReplyObjectFunctions& DefaultFunctions() {
  static const redisReplyObjectFunctions defaults = [] {
    redisReader* reader = redisReaderCreate();
    if (!reader) throw std::bad_alloc();
    const redisReplyObjectFunctions copy = *reader->fn;
    redisReaderFree(reader);
    return copy;
  }();
  return defaults;
}

/// `Count` is the type hiredis gives an array's size: int before hiredis 1.0 (Debian 12), size_t
/// since (Debian 13); the function's address is taken with the reader's own type.
template <typename Count>
void* CreateBoundedArray(const redisReadTask* task, Count elements) {
  // Larger: hiredis fails the reply ("Out of memory").
  if (elements > static_cast<Count>(kMaxArrayElements)) return nullptr;
  return DefaultFunctions().createArray(task, elements);
}

/// hiredis's constructors but for arrays, whose size is bounded first.
redisReplyObjectFunctions* BoundedFunctions() {
  static redisReplyObjectFunctions functions = [] {
    redisReplyObjectFunctions bounded = DefaultFunctions();
    bounded.createArray = CreateBoundedArray;
    return bounded;
  }();
  return &functions;
}

}  // namespace

void RedisReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

namespace {

/// `prefix`, `number` in decimal and CRLF: a RESP array's or bulk string's head.
void AppendHead(std::string& out, char prefix, std::size_t number) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  out += prefix;
  out.append(p, static_cast<std::size_t>(end - p));
  out += "\r\n";
}

}  // namespace

void AppendRedisCommand(std::string& out, std::initializer_list<std::string_view> arguments) {
  std::size_t size = 16;
  for (const auto& argument : arguments) size += argument.size() + 24;
  out.reserve(out.size() + size);
  AppendHead(out, '*', arguments.size());
  for (const auto& argument : arguments) {
    AppendHead(out, '$', argument.size());
    out.append(argument);
    out += "\r\n";
  }
}

std::string FormatRedisCommand(std::initializer_list<std::string_view> arguments) {
  std::string bytes;
  AppendRedisCommand(bytes, arguments);
  return bytes;
}

RedisReplyReader::RedisReplyReader(std::size_t max_reply)
    : reader_(redisReaderCreateWithFunctions(BoundedFunctions())), max_reply_(max_reply) {
  if (!reader_) throw std::bad_alloc();
}

RedisReplyReader::~RedisReplyReader() { redisReaderFree(reader_); }

void RedisReplyReader::Feed(std::string_view bytes) {
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK)
    throw std::runtime_error(reader_->errstr);
}

RedisReply RedisReplyReader::Next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) throw std::runtime_error(reader_->errstr);
  // What is left unread is the reply still on its way (the complete ones came out first).
  if (!reply && reader_->len - reader_->pos > max_reply_) {
    over_ = true;
    throw std::runtime_error("reply over " + std::to_string(max_reply_) + " bytes");
  }
  return RedisReply(static_cast<redisReply*>(reply));
}

bool IsRedisError(const redisReply& reply, std::string& text) {
  if (reply.type != REDIS_REPLY_ERROR) return false;
  text.assign(reply.str, reply.len);
  return true;
}

bool IsChannelMessage(const redisReply& reply, std::string_view& payload) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3) return false;
  const redisReply* kind = reply.element[0];
  const redisReply* body = reply.element[2];
  if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") return false;
  if (body->type != REDIS_REPLY_STRING) return false;
  payload = std::string_view(body->str, body->len);
  return true;
}

}  // namespace painel
