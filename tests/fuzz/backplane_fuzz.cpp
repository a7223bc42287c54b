// libFuzzer target for what reaches the backplane from outside: the bytes a Redis connection
// delivers (replies, cut at arbitrary points), the envelopes inside them, and the Redis URL.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "backplane/envelope.h"
#include "backplane/redis_address.h"
#include "backplane/redis_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    painel::ParseRedisAddress(bytes);
  } catch (const painel::RedisAddressError&) {
  }
  (void)painel::WithoutPassword(bytes);

  if (const auto envelope = painel::DecodeEnvelope(bytes)) {
    // What is decoded must encode back to the same bytes: nothing is lost or invented.
    if (painel::EncodeEnvelope(envelope->server, envelope->sequence, envelope->sender, envelope->text) != bytes)
      __builtin_trap();
  }

  // The first byte decides where the stream is cut, as reads from a socket would.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  try {
    painel::RedisReplyReader reader;
    for (const std::string_view part : {bytes.substr(0, cut), bytes.substr(cut)}) {
      reader.Feed(part);
      while (painel::RedisReply reply = reader.Next()) {
        std::string_view payload;
        std::string error;
        if (painel::IsChannelMessage(*reply, payload)) (void)painel::DecodeEnvelope(payload);
        (void)painel::IsRedisError(*reply, error);
      }
    }
  } catch (const std::runtime_error&) {
    // Not Redis's protocol: the connection would be closed.
  }
  return 0;
}
