// libFuzzer target for what reaches the backplane from outside: the bytes a Redis connection
// delivers (replies, cut at arbitrary points), the envelopes inside them, and the Redis URL.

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

/// What the backplane takes from a stream of replies: each channel message's payload and each
/// error's text, in order, and whether the stream ended in a protocol error.
struct Taken {
  std::vector<std::string> events;
  bool protocol_error = false;

  bool operator==(const Taken& other) const {
    return events == other.events && protocol_error == other.protocol_error;
  }
};

Taken ReadReplies(const std::vector<std::string_view>& parts) {
  Taken taken;
  try {
    painel::RedisReplyReader reader;
    for (const std::string_view part : parts) {
      reader.Feed(part);
      while (painel::RedisReply reply = reader.Next()) {
        std::string_view payload;
        std::string error;
        if (painel::IsChannelMessage(*reply, payload)) {
          taken.events.push_back("message " + std::string(payload));
          (void)painel::DecodeEnvelope(payload);
        } else if (painel::IsRedisError(*reply, error)) {
          taken.events.push_back("error " + error);
        } else {
          taken.events.push_back("other");
        }
      }
    }
  } catch (const std::runtime_error&) {
    // Not Redis's protocol: the connection would be closed.
    taken.protocol_error = true;
  }
  return taken;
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
  FUZZ_CHECK(ReadReplies({bytes.substr(0, cut), bytes.substr(cut)}) == ReadReplies({bytes}));
  return 0;
}
