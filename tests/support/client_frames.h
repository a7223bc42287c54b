#pragma once
// Frames as a client puts them on the wire (masked unless asked), for tests and fuzzers.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "websocket/frame.h"

namespace painel::testing {

/// The head of a client frame declaring `length` payload bytes, whatever follows it.
inline Bytes ClientFrameHead(std::uint8_t byte0, std::uint64_t length, bool masked = true) {
  Bytes wire{byte0};
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (length <= 125) {
    wire.push_back(static_cast<std::uint8_t>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    wire.insert(wire.end(), {static_cast<std::uint8_t>(mask_bit | 126), static_cast<std::uint8_t>(length >> 8),
                             static_cast<std::uint8_t>(length)});
  } else {
    wire.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) wire.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  if (masked) wire.insert(wire.end(), {0x12, 0x34, 0x56, 0x78});
  return wire;
}

/// A whole client frame: `byte0` is FIN, RSV and opcode as on the wire.
inline Bytes ClientFrame(std::uint8_t byte0, std::string_view payload, bool masked = true) {
  Bytes wire = ClientFrameHead(byte0, payload.size(), masked);
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (std::size_t i = 0; i < payload.size(); ++i)
    wire.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  return wire;
}
/// A client frame declaring `declared` payload bytes of which only `sent` follow.
inline Bytes ClientFrameCutShort(std::uint8_t byte0, std::string_view sent, std::uint64_t declared) {
  const Bytes whole = ClientFrame(byte0, sent);
  Bytes wire = ClientFrameHead(byte0, declared);
  wire.insert(wire.end(), whole.end() - static_cast<std::ptrdiff_t>(sent.size()), whole.end());
  return wire;
}
inline Bytes Text(std::string_view text) { return ClientFrame(0x81, text); }
inline Bytes CloseOf(std::uint16_t code, std::string_view reason = "") {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ClientFrame(0x88, payload.append(reason));
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
inline Bytes Wire(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace painel::testing
