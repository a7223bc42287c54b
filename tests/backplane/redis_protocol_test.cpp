#include "backplane/redis_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace painel {
namespace {

TEST(RedisProtocol, CommandsAreBinarySafe) {
  // Lengths of one digit and of several, an empty argument, more than nine arguments, bytes of
  // the protocol's own inside an argument.
  constexpr char kWant[] = "*3\r\n$4\r\nXADD\r\n$13\r\nnimbra-painel\r\n$5\r\na\r\n\0b\r\n";
  std::string burst = "kept";
  AppendRedisCommand(burst, {"XADD", "nimbra-painel", std::string_view("a\r\n\0b", 5)});
  AppendRedisCommand(burst, {"SET", "", std::string(10, 'x')});
  AppendRedisCommand(burst, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"});
  EXPECT_EQ(burst, "kept" + std::string(kWant, sizeof kWant - 1) + "*3\r\n$3\r\nSET\r\n$0\r\n\r\n$10\r\nxxxxxxxxxx\r\n" +
                       "*10\r\n$1\r\nA\r\n$1\r\nB\r\n$1\r\nC\r\n$1\r\nD\r\n$1\r\nE\r\n$1\r\nF\r\n$1\r\nG\r\n$1\r\nH\r\n" +
                       "$1\r\nI\r\n$1\r\nJ\r\n");
}

/// A reply as text: "+OK", "-ERR x", ":5", "'bulk'", "nil", "[a,b]".
std::string Show(RedisValue value) {
  switch (value.Type()) {
    case RedisType::kStatus: return "+" + std::string(value.Text());
    case RedisType::kError: return "-" + std::string(value.Text());
    case RedisType::kInteger: return ":" + std::to_string(value.Integer());
    case RedisType::kString: return "'" + std::string(value.Text()) + "'";
    case RedisType::kNil: return "nil";
    case RedisType::kArray: break;
  }
  std::string shown = "[";
  std::size_t count = 0;
  for (RedisValue element = value.First(); element; element = value.Next(element), ++count)
    shown += (count ? "," : "") + Show(element);
  EXPECT_EQ(count, value.Size());
  return shown + "]";
}

/// Every reply in the bytes, received in `parts` (each into the reader's own space), or "error: "
/// and what the reader said was wrong.
std::string Read(const std::vector<std::string_view>& parts, std::size_t max_reply = 1u << 20) {
  RedisReplyReader reader(max_reply);
  std::string replies;
  try {
    for (const std::string_view part : parts) {
      const std::span<char> space = reader.Space(part.size());
      std::memcpy(space.data(), part.data(), part.size());
      reader.Commit(part.size());
      while (const RedisValue reply = reader.Next()) replies += Show(reply) + " ";
    }
  } catch (const std::runtime_error& e) {
    return replies + "error: " + e.what();
  }
  return replies;
}

struct Case {
  const char* name;
  std::string bytes;
  std::string want;  // the replies, then what the error says where there is one
};

const std::vector<Case> kCases = {
    {"simple", "+OK\r\n-WRONGPASS bad pair\r\n:42\r\n:-7\r\n", "+OK -WRONGPASS bad pair :42 :-7 "},
    {"bulk strings", "$5\r\nol\xC3\xA1!\r\n$0\r\n\r\n$-1\r\n$4\r\na\r\nb\r\n",
     "'ol\xC3\xA1!' '' nil 'a\r\nb' "},
    {"an XREAD's entries",
     "*1\r\n*2\r\n$2\r\nch\r\n*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nm\r\n$2\r\nhi\r\n"
     "*2\r\n$3\r\n2-0\r\n*2\r\n$1\r\nm\r\n$0\r\n\r\n*-1\r\n",
     "[['ch',[['1-0',['m','hi']],['2-0',['m','']]]]] nil "},
    {"empty and nested arrays", "*0\r\n*2\r\n*0\r\n*1\r\n:1\r\n", "[] [[],[:1]] "},
    {"unknown type", "+OK\r\nHTTP/1.1 400 Bad Request\r\n", "+OK error: unknown reply type 'H'"},
    {"RESP3 map", "%1\r\n", "error: unknown reply type '%'"},
    {"negative length", "$-2\r\nab\r\n", "error: bulk string of a bad length"},
    {"negative count", "*-5\r\n", "error: array of a bad length"},
    {"length that is no number", "$1x\r\n", "error: bulk string of a bad length"},
    {"length past long long", "$99999999999999999999\r\n", "error: bulk string of a bad length"},
    {"integer that is no number", ":12a\r\n", "error: integer that is no number"},
    {"bulk string without its CRLF", "$2\r\nabcd\r\n", "error: bulk string without CRLF"},
    {"line without LF", "+OK\rX", "error: line without CRLF"},
    {"empty line", "\r\n", "error: empty line"},
    // Counts and lengths past the bounds fail before anything is kept for them.
    {"array too long", "*1234567890\r\n", "error: array of 1234567890 elements, over 16384"},
    {"bulk string too long", "$2147483647\r\n", "error: bulk string of 2147483647 bytes, over 1048576"},
    {"too many elements in all",
     [] {
       std::string bytes;
       for (int i = 0; i < 8; ++i) bytes += "*16384\r\n";
       return bytes;
     }(),
     "error: more than 131072 elements"},
    {"nested too deep",
     [] {
       std::string bytes;
       for (int i = 0; i < 9; ++i) bytes += "*1\r\n";
       return bytes + ":1\r\n";
     }(),
     "error: arrays nested over 8 deep"},
};

// Replies cut anywhere by the network read as they do whole.
TEST(RedisProtocol, RepliesReadTheSameWholeAndCutAtEveryByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read({c.bytes}), c.want);
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
      ASSERT_EQ(Read({std::string_view(c.bytes).substr(0, cut), std::string_view(c.bytes).substr(cut)}), c.want)
          << "cut=" << cut;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back(std::string_view(c.bytes).substr(i, 1));
    EXPECT_EQ(Read(bytes), c.want) << "byte by byte";
  }
}

TEST(RedisProtocol, AReplyIsRefusedOnceMoreOfItIsBufferedThanTheBoundButNotBefore) {
  // Many complete replies in one read are no reply over the bound.
  RedisReplyReader reader(100);
  std::string many;
  for (int i = 0; i < 20; ++i) many += "$20\r\n" + std::string(20, 'a') + "\r\n";
  reader.Feed(many);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reader.Next());
  EXPECT_FALSE(reader.Next());
  EXPECT_FALSE(reader.Over());

  // An array whose every element is within the bound, but not the whole: waited for up to the
  // bound, refused past it.
  reader.Feed("*5\r\n$30\r\n" + std::string(30, 'x') + "\r\n$30\r\n" + std::string(30, 'x') + "\r\n");
  EXPECT_FALSE(reader.Next());
  reader.Feed("$30\r\n" + std::string(30, 'x'));
  EXPECT_THROW(reader.Next(), std::runtime_error);
  EXPECT_TRUE(reader.Over());

  // Over the bound though it came whole: refused as it would be in pieces.
  RedisReplyReader whole(100);
  whole.Feed("+" + std::string(100, 'x') + "\r\n");
  EXPECT_THROW(whole.Next(), std::runtime_error);
  EXPECT_TRUE(whole.Over());

  // Too many elements, each of them small: too large as well.
  RedisReplyReader crowded;
  std::string entries = "*" + std::to_string(RedisReplyReader::kMaxElements) + "\r\n";
  crowded.Feed(entries);
  EXPECT_THROW(crowded.Next(), std::runtime_error);
  EXPECT_TRUE(crowded.Over());

  // A line that never ends.
  RedisReplyReader endless;
  endless.Feed("+" + std::string(RedisReplyReader::kMaxLine, 'x'));
  EXPECT_THROW(endless.Next(), std::runtime_error);
}

TEST(RedisProtocol, StringsStayWhereTheyWereReceivedUntilTheNextRead) {
  // Views of earlier replies hold while later ones are parsed (a read's entries are relayed
  // together), and the buffer is reused once it was taken whole.
  RedisReplyReader reader;
  reader.Feed("$3\r\none\r\n$3\r\ntwo\r\n$5\r\nth");
  const std::string_view one = reader.Next().Text();
  const std::string_view two = reader.Next().Text();
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(one, "one");
  EXPECT_EQ(two, "two");
  EXPECT_EQ(reader.Buffered(), 6u);
  reader.Feed("ree\r\n");
  EXPECT_EQ(reader.Next().Text(), "three");
  EXPECT_EQ(reader.Buffered(), 0u);
  const char* start = reader.Space().data();
  reader.Feed(":1\r\n");
  EXPECT_EQ(reader.Next().Integer(), 1);
  EXPECT_EQ(reader.Space().data(), start);
}

}  // namespace
}  // namespace painel
