#pragma once
// What a server publishes on the channel: one relayed text message with where it came from.
// "NP1 <server id> <sequence> <sender's address>\n<text>"; the text is the client's, unchanged.
// With rooms on: "NP2 <server id> <sequence> <sender's address> /<room>\n<text>" ("/" alone: the
// room without a name).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace painel {

struct Envelope {
  std::string_view server;   // the publishing server's id: 16 hexadecimal digits
  std::uint64_t sequence = 0;  // that server's count of its publications
  std::string_view sender;   // the client's address, as its message line shows it
  std::string_view text;     // the message, unchanged
  std::optional<std::string_view> room;  // NP2 only: the sender's room, "" the room without a name
};

/// NP1 without `room`, NP2 with it.
std::string EncodeEnvelope(std::string_view server, std::uint64_t sequence, std::string_view sender,
                           std::string_view text, std::optional<std::string_view> room = std::nullopt);
/// The envelope in `payload`, or nothing when the payload is not one of ours or its text is not
/// UTF-8 (a stranger publishing on the channel must not reach a panel). The views point into
/// `payload`. No I/O, no state between calls.
std::optional<Envelope> DecodeEnvelope(std::string_view payload);

}  // namespace painel
