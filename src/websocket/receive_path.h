#pragma once
// The receive side of one peer, fed from memory: the HTTP request head, then WebSocket frames,
// assembled into messages and judged against the protocol and the limits. It never touches a
// socket; what it finds it reports to its owner, so any byte sequence, cut any way, can be fed to
// it in a test or a fuzzer exactly as the connection feeds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "websocket/frame.h"
#include "websocket/handshake.h"
#include "websocket/server_types.h"
#include "text/utf8.h"

namespace painel {

/// What the receive path reports. Each call may end the reading (Reading() false from then on).
class ReceiveEvents {
 public:
  /// False once the owner reads no more: what follows is dropped.
  virtual bool Reading() const = 0;
  /// A complete, valid request head. True when the peer is upgraded: what follows are frames.
  virtual bool OnRequestHead(const http::request_header<>& request) = 0;
  /// A complete head that is not valid HTTP (400), or one larger than the limit (431).
  virtual void OnBadRequestHead(int status) = 0;
  /// A whole data message; a text message is valid UTF-8.
  virtual void OnMessage(std::uint8_t opcode, std::span<const std::uint8_t> message) = 0;
  virtual void OnPing(std::span<const std::uint8_t> payload) = 0;
  /// The peer's close frame; `reply` is the code to answer with (0: an empty close frame).
  virtual void OnCloseFrame(std::uint16_t reply) = 0;
  /// The peer broke the protocol or a limit: close with `code`. Nothing more is read.
  virtual void OnViolation(std::uint16_t code) = 0;

 protected:
  ~ReceiveEvents() = default;
};

/// The limits the receive path enforces.
struct ReceiveLimits {
  std::size_t max_head;     // request head, request line included: larger gets 431
  std::size_t max_message;  // a data message, all its fragments: larger closes 1009
};

class ReceivePath {
 public:
  ReceivePath();
  ~ReceivePath();
  ReceivePath(ReceivePath&&) noexcept;
  ReceivePath& operator=(ReceivePath&&) noexcept;

  /// Takes the bytes of one read, however the peer's bytes were cut into reads; unmasks them in
  /// place. The same bytes give the same events in the same order whatever the cut.
  void Receive(std::span<std::uint8_t> data, const ReceiveLimits& limits, ReceiveEvents& events);

 private:
  enum class Phase : std::uint8_t { kHead, kFrames, kStopped };
  struct FrameAssembly;

  void ReceiveHead(std::span<std::uint8_t> data, const ReceiveLimits& limits, ReceiveEvents& events);
  void ReceiveFrames(std::span<std::uint8_t> data, const ReceiveLimits& limits, ReceiveEvents& events);
  /// Judges a frame's head before its length is trusted; 0 when it may be read.
  std::uint16_t Judge(const FrameHeader& header, const ReceiveLimits& limits) const;
  /// One whole frame whose payload is in the read: no copy.
  void HandleWholeFrame(const FrameHeader& header, std::span<std::uint8_t> payload, ReceiveEvents& events);
  void HandleControl(std::uint8_t opcode, std::span<const std::uint8_t> payload, ReceiveEvents& events);
  void StopReading(std::uint16_t code, ReceiveEvents& events);
  FrameAssembly& Assembly();

  std::unique_ptr<Bytes> head_;                // the request head read so far; only until it is complete
  std::unique_ptr<FrameAssembly> assembly_;    // only while a frame or a message is incomplete
  Phase phase_ = Phase::kHead;
};

}  // namespace painel
