#include "backplane/redis_protocol.h"

#include <hiredis/hiredis.h>

#include <new>
#include <stdexcept>

namespace painel {

void RedisReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

std::string FormatRedisCommand(const std::vector<std::string_view>& arguments) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& argument : arguments) {
    argv.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* command = nullptr;
  const int length = redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (length < 0) throw std::bad_alloc();
  std::string bytes(command, static_cast<std::size_t>(length));
  redisFreeCommand(command);
  return bytes;
}

RedisReplyReader::RedisReplyReader() : reader_(redisReaderCreate()) {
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
