#include "backplane/redis_protocol.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace painel {
namespace {

TEST(RedisProtocol, CommandsAreBinarySafe) {
  constexpr char kWant[] = "*3\r\n$7\r\nPUBLISH\r\n$13\r\nnimbra-painel\r\n$5\r\na\r\n\0b\r\n";
  EXPECT_EQ(FormatRedisCommand({"PUBLISH", "nimbra-painel", std::string_view("a\r\n\0b", 5)}),
            std::string(kWant, sizeof kWant - 1));
}

/// hiredis's own formatting, the reference for what goes on the wire.
std::string HiredisFormat(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& argument : arguments) {
    argv.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* command = nullptr;
  const auto length = redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  std::string bytes(command, static_cast<std::size_t>(length));
  redisFreeCommand(command);
  return bytes;
}

TEST(RedisProtocol, ABurstOfCommandsIsWhatHiredisWouldSendOneByOne) {
  // Lengths of one digit and of several, an empty argument, more than nine arguments.
  const std::string large(100000, 'x');
  const std::string binary("\0\r\n", 3);
  std::string burst = "kept";
  AppendRedisCommand(burst, {"PING"});
  AppendRedisCommand(burst, {"XADD", "nimbra-painel", "MAXLEN", "~", "131072", "*", "m", large});
  AppendRedisCommand(burst, {"SET", "", binary});
  AppendRedisCommand(burst, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "0123456789"});
  EXPECT_EQ(burst, "kept" + HiredisFormat({"PING"}) +
                       HiredisFormat({"XADD", "nimbra-painel", "MAXLEN", "~", "131072", "*", "m", large}) +
                       HiredisFormat({"SET", "", binary}) +
                       HiredisFormat({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "0123456789"}));
}

/// What a subscriber reads: the AUTH answer, the subscription, two messages.
const std::string kWire =
    "+OK\r\n*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
    "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nol\xC3\xA1!\r\n"
    "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$0\r\n\r\n";

std::vector<std::string> Payloads(const std::vector<std::string>& reads) {
  RedisReplyReader reader;
  std::vector<std::string> payloads;
  for (const auto& bytes : reads) {
    reader.Feed(bytes);
    while (RedisReply reply = reader.Next()) {
      std::string_view payload;
      std::string error;
      if (IsChannelMessage(*reply, payload)) payloads.emplace_back(payload);
      EXPECT_FALSE(IsRedisError(*reply, error));
    }
  }
  return payloads;
}

// Replies cut anywhere by the network must read the same as when they arrive whole.
TEST(RedisProtocol, SameMessagesAtEverySplitPoint) {
  const std::vector<std::string> want{"ol\xC3\xA1!", ""};
  EXPECT_EQ(Payloads({kWire}), want);
  for (std::size_t cut = 1; cut < kWire.size(); ++cut)
    EXPECT_EQ(Payloads({kWire.substr(0, cut), kWire.substr(cut)}), want) << "cut=" << cut;
}

TEST(RedisProtocol, ErrorsAndBadBytes) {
  RedisReplyReader reader;
  reader.Feed("-WRONGPASS invalid username-password pair\r\n");
  const RedisReply reply = reader.Next();
  ASSERT_TRUE(reply);
  std::string error;
  EXPECT_TRUE(IsRedisError(*reply, error));
  EXPECT_EQ(error, "WRONGPASS invalid username-password pair");

  RedisReplyReader garbage;
  EXPECT_THROW({
    garbage.Feed("HTTP/1.1 400 Bad Request\r\n");
    garbage.Next();
  }, std::runtime_error);

  // An array as large as its count says would be allocated before any element arrives.
  RedisReplyReader huge;
  EXPECT_THROW({
    huge.Feed("*1234567890\r\n");
    huge.Next();
  }, std::runtime_error);
  RedisReplyReader message;
  message.Feed("*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$2\r\nhi\r\n");
  std::string_view payload;
  const RedisReply reply3 = message.Next();
  ASSERT_TRUE(reply3);
  EXPECT_TRUE(IsChannelMessage(*reply3, payload));
  EXPECT_EQ(payload, "hi");
}

TEST(RedisProtocol, AReplyIsRefusedOnceMoreOfItIsBufferedThanTheBoundButNotBefore) {
  // Many complete replies in one read are no reply over the bound.
  RedisReplyReader reader(100);
  std::string many;
  for (int i = 0; i < 20; ++i) many += "$20\r\n" + std::string(20, 'a') + "\r\n";
  reader.Feed(many);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reader.Next());
  EXPECT_FALSE(reader.Next());

  // A bulk string announced far larger: waited for up to the bound, refused past it.
  reader.Feed("$2147483647\r\n" + std::string(80, 'x'));
  EXPECT_FALSE(reader.Next());
  reader.Feed(std::string(20, 'x'));
  EXPECT_THROW(reader.Next(), std::runtime_error);
}

}  // namespace
}  // namespace painel
