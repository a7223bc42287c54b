// libFuzzer target for what reaches the backplane from outside: the bytes a Redis connection
// delivers (replies, cut at arbitrary points, parsed and encoded again), the envelopes inside
// them, and the Redis URL.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backplane/envelope.h"
#include "backplane/redis_address.h"
#include "backplane/redis_protocol.h"
#include "text/room_name.h"
#include "check.h"

namespace {

/// A reply as RESP2 again: the bytes it was parsed from, but for a nil array (written "$-1").
void Encode(painel::RedisValue value, std::string& out) {
  switch (value.Type()) {
    case painel::RedisType::kStatus: out.append("+").append(value.Text()).append("\r\n"); return;
    case painel::RedisType::kError: out.append("-").append(value.Text()).append("\r\n"); return;
    case painel::RedisType::kInteger: out.append(":").append(std::to_string(value.Integer())).append("\r\n"); return;
    case painel::RedisType::kString:
      out.append("$").append(std::to_string(value.Text().size())).append("\r\n").append(value.Text()).append("\r\n");
      return;
    case painel::RedisType::kNil: out.append("$-1\r\n"); return;
    case painel::RedisType::kArray: break;
  }
  out.append("*").append(std::to_string(value.Size())).append("\r\n");
  std::size_t count = 0;
  for (painel::RedisValue element = value.First(); element; element = value.Next(element), ++count)
    Encode(element, out);
  FUZZ_CHECK(count == value.Size());
}

/// What the backplane takes from a stream of replies: each one encoded again, in order, and
/// whether the stream ended in a protocol error.
struct Taken {
  std::vector<std::string> replies;
  bool protocol_error = false;

  bool operator==(const Taken& other) const {
    return replies == other.replies && protocol_error == other.protocol_error;
  }
};

/// A bound small enough for the fuzzer's inputs to pass it.
constexpr std::size_t kMaxReply = 2048;

Taken ReadReplies(const std::vector<std::string_view>& parts) {
  Taken taken;
  painel::RedisReplyReader reader(kMaxReply);
  try {
    for (const std::string_view part : parts) {
      reader.Feed(part);
      while (const painel::RedisValue reply = reader.Next()) {
        std::string bytes;
        Encode(reply, bytes);
        // Its strings: stream entries' fields, envelopes in them.
        if (reply.IsString()) (void)painel::DecodeEnvelope(reply.Text());
        taken.replies.push_back(std::move(bytes));
      }
      // What waits for the rest of a reply stays within the bound.
      FUZZ_CHECK(reader.Buffered() <= kMaxReply);
    }
  } catch (const std::runtime_error&) {
    // Not Redis's protocol, or past a bound: the connection would be closed.
    taken.protocol_error = true;
  }
  return taken;
}

/// A reply encoded again reads back as itself.
void CheckEncodedAgain(const Taken& taken) {
  for (const std::string& bytes : taken.replies) {
    painel::RedisReplyReader reader;
    reader.Feed(bytes);
    const painel::RedisValue again = reader.Next();
    FUZZ_CHECK(again);
    std::string twice;
    Encode(again, twice);
    FUZZ_CHECK(twice == bytes);
    FUZZ_CHECK(reader.Buffered() == 0);
  }
}

void CheckAddress(std::string_view url) {
  painel::RedisAddress address;
  try {
    address = painel::ParseRedisAddress(url);
  } catch (const painel::RedisAddressError&) {
    (void)painel::WithoutPassword(url);
    return;
  }
  (void)painel::HostAndPort(address);
  // The masked URL, as messages and logs show it, still names the same Redis, and no password
  // but the mask.
  const std::string masked = painel::WithoutPassword(url);
  painel::RedisAddress again;
  try {
    again = painel::ParseRedisAddress(masked);
  } catch (const painel::RedisAddressError&) {
    FUZZ_CHECK(!"a URL that parses no longer parses once its password is masked");
  }
  FUZZ_CHECK(again.host == address.host);
  FUZZ_CHECK(again.port == address.port);
  FUZZ_CHECK(again.user == address.user);
  FUZZ_CHECK(again.db == address.db);
  FUZZ_CHECK(again.password == (address.password.empty() ? "" : "***"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckAddress(bytes);

  if (const auto envelope = painel::DecodeEnvelope(bytes)) {
    // What is decoded must encode back to the same bytes: nothing is lost or invented.
    FUZZ_CHECK(painel::EncodeEnvelope(envelope->server, envelope->sequence, envelope->sender, envelope->text,
                                      envelope->room) == bytes);
    FUZZ_CHECK(!envelope->room || envelope->room->empty() || painel::IsRoomName(*envelope->room));
  }

  // The first byte decides where the stream is cut, as reads from a socket would; the replies
  // taken must be those of the whole stream read at once.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  const Taken whole = ReadReplies({bytes});
  FUZZ_CHECK(ReadReplies({bytes.substr(0, cut), bytes.substr(cut)}) == whole);
  // And byte by byte, as the slowest peer sends them.
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < size; ++i) bytewise.push_back(bytes.substr(i, 1));
  FUZZ_CHECK(ReadReplies(bytewise) == whole);
  CheckEncodedAgain(whole);
  return 0;
}
