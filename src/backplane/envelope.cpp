/*
 * Writes a relayed message as a single payload and reads it back. Encoding sets the head's fields
 * apart with single blanks and ends the head with a line feed; the text runs to the payload's end,
 * so it may hold line feeds itself. Decoding takes the fields off the front in the same order and
 * gives up at the first that breaks its form.
 */
#include "backplane/envelope.h"

#include <charconv>

#include "text/room_name.h"
#include "text/utf8.h"

namespace painel {
namespace {

constexpr std::string_view kMagic = "NP1 ";
constexpr std::string_view kRoomMagic = "NP2 ";
constexpr std::size_t kServerIdLength = 16;

/// The next field up to `end`, taken off the front of `rest`; empty when `end` is missing.
std::string_view TakeField(std::string_view& rest, char end) {
  const auto stop = rest.find(end);
  // `rest` then stays whole. The callers refuse an empty field, so a cut-off head and a doubled
  // blank fail alike.
  if (stop == std::string_view::npos) return {};
  const std::string_view field = rest.substr(0, stop);
  rest.remove_prefix(stop + 1);
  return field;
}

}  // namespace

std::string EncodeEnvelope(std::string_view server, std::uint64_t sequence, std::string_view sender,
                           std::string_view text, std::optional<std::string_view> room) {
  std::string payload;
  // The 24 spare bytes cover the sequence's 20 digits at most, two blanks and the line feed.
  payload.reserve(kMagic.size() + server.size() + sender.size() + text.size() + (room ? room->size() + 2 : 0) + 24);
  payload.append(room ? kRoomMagic : kMagic).append(server).append(" ").append(std::to_string(sequence)).append(" ");
  payload.append(sender);
  if (room) payload.append(" /").append(*room);
  payload.append("\n").append(text);
  return payload;
}

std::optional<Envelope> DecodeEnvelope(std::string_view payload) {
  const bool with_room = payload.substr(0, kRoomMagic.size()) == kRoomMagic;
  if (!with_room && payload.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  // Both magics are four characters long, so one size cuts either.
  std::string_view rest = payload.substr(kMagic.size());
  Envelope envelope;
  envelope.server = TakeField(rest, ' ');
  if (envelope.server.size() != kServerIdLength ||
      envelope.server.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  const std::string_view sequence = TakeField(rest, ' ');
  const char* end = sequence.data() + sequence.size();
  const auto [stop, error] = std::from_chars(sequence.data(), end, envelope.sequence);
  // Counted from 1, written without leading zeros: one text per envelope.
  if (sequence.empty() || sequence.front() == '0' || error != std::errc() || stop != end) return std::nullopt;
  envelope.sender = TakeField(rest, with_room ? ' ' : '\n');
  // In NP2 the line feed test keeps a head without a room from running on into the text.
  if (envelope.sender.empty() || envelope.sender.find_first_of(" \r\n") != std::string_view::npos)
    return std::nullopt;
  if (with_room) {
    const std::string_view room = TakeField(rest, '\n');
    if (room.empty() || room.front() != '/' || (room.size() > 1 && !IsRoomName(room.substr(1)))) return std::nullopt;
    // "/" alone gives a room that is set but empty, unlike NP1's unset one.
    envelope.room = room.substr(1);
  }
  if (rest.empty() || !IsValidUtf8(rest)) return std::nullopt;  // empty text is never relayed
  envelope.text = rest;
  return envelope;
}

}  // namespace painel
